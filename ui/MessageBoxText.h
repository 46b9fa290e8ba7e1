// The text of a message box as the window shows it. Lines indented by two spaces hold a value
// that must be read whole (a key's fingerprint, a path): they never wrap, and the box grows to
// fit them instead, as a terminal would show them.
#pragma once

#include <QString>

class QMessageBox;

namespace kes::ui {

// Plain text when no line is indented; else rich text with the indented lines kept whole.
QString MessageBoxText(const QString& text);
// Sets the box's text that way.
void SetMessageBoxText(QMessageBox& box, const QString& text);

}  // namespace kes::ui
