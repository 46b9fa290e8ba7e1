// The text a control shows, whatever its kind: a label's, an edit's, a button's caption, a
// group box's title, a drop-down list's selected item. The host's GetText and SetText.
#pragma once

#include <QString>

class QWidget;

namespace kes::ui {

QString WindowText(const QWidget* control);
void SetWindowText(QWidget* control, const QString& text);

}  // namespace kes::ui
