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
// A text longer than the label is shown elided in the middle (the start and the end of a
// file name stay readable), with the whole text in its tooltip and accessible description.
class OutputLabel final : public QLabel {
    Q_OBJECT
  public:
    OutputLabel(const QString& text, const QString& role, QWidget* parent);
    const QString& Role() const { return role_; }
    // True when the text does not fit the label and is shown elided.
    bool Elided() const;
    // What the label shows: its text, or the text elided in the middle.
    QString ShownText() const;

  protected:
    void paintEvent(QPaintEvent* event) override;

  private:
    QString role_;
};

}  // namespace kes::ui
