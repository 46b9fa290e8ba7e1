// Labels whose text the program changes at run time (the status line, the connection status,
// the file counter): a screen reader reads their current text as their name, and their role
// with "empty" ("Status: empty") when they show nothing. Qt announces each change of a label's
// text itself.
#pragma once

#include <QLabel>
#include <QString>

namespace kes::ui {

// What a screen reader reads for an output label that shows nothing.
QString EmptyOutputName(const QString& role);

// A label that shows an output text; its accessible name is its text, or EmptyOutputName.
class OutputLabel final : public QLabel {
    Q_OBJECT
  public:
    OutputLabel(const QString& text, const QString& role, QWidget* parent);
    const QString& Role() const { return role_; }

  private:
    QString role_;
};

}  // namespace kes::ui
