/*
 * Reads and sets a control's text through the property its class keeps it in, found by trying one
 * cast after another. A null control fails every cast, so reading gives an empty string and
 * setting does nothing.
 */
#include "ui/WindowText.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace kes::ui {

QString WindowText(const QWidget* control) {
    // The full text, also for an OutputLabel that is painting it elided.
    if (const auto* label = qobject_cast<const QLabel*>(control)) return label->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
    // The common base covers push buttons, check boxes and radio buttons alike.
    if (const auto* button = qobject_cast<const QAbstractButton*>(control)) return button->text();
    if (const auto* box = qobject_cast<const QGroupBox*>(control)) return box->title();
    if (const auto* combo = qobject_cast<const QComboBox*>(control)) return combo->currentText();
    return control ? control->windowTitle() : QString();
}

void SetWindowText(QWidget* control, const QString& text) {
    if (auto* label = qobject_cast<QLabel*>(control)) {
        label->setText(text);
    } else if (auto* edit = qobject_cast<QLineEdit*>(control)) {
        edit->setText(text);
    } else if (auto* button = qobject_cast<QAbstractButton*>(control)) {
        button->setText(text);
    } else if (auto* box = qobject_cast<QGroupBox*>(control)) {
        box->setTitle(text);
    } else if (control) {
        control->setWindowTitle(text);
    }
}

}  // namespace kes::ui
