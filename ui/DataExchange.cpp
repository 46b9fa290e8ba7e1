/*
 * Moves values between widgets and members in the direction save_ selects. Text goes through a
 * pair of helpers that pick the property to use from the widget's class. A byte being saved can be
 * refused: Fail then reports the message and records the control. Later calls are not blocked by
 * that, so the caller has to end the pass itself.
 */
#include "ui/DataExchange.h"

#include <QButtonGroup>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>

namespace kes::ui {

// A null control matches no cast and gives an empty string.
QString WindowText(const QWidget* control) {
    if (const auto* label = qobject_cast<const QLabel*>(control)) return label->text();
    if (const auto* edit = qobject_cast<const QLineEdit*>(control)) return edit->text();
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

QString NotANumberMessage() { return QStringLiteral("Please enter a whole number from 0 to 255."); }

QString OutOfRangeMessage(unsigned min, unsigned max) {
    return QStringLiteral("Please enter a whole number from %1 to %2.").arg(min).arg(max);
}

void DataExchange::Text(QWidget* control, std::string& member) {
    if (save_) {
        member = WindowText(control).toStdString();
    } else {
        SetWindowText(control, QString::fromStdString(member));
    }
}

bool DataExchange::Byte(QLineEdit* control, uint8_t& member, unsigned min, unsigned max) {
    if (!save_) {
        control->setText(QString::number(member));
        return true;
    }
    const QString text = control->text().trimmed();
    // toUInt alone would also accept a sign, as in "+5", so the characters are checked first; an
    // empty text is refused too.
    bool digitsOnly = !text.isEmpty();
    for (QChar ch : text)
        digitsOnly = digitsOnly && ch >= QLatin1Char('0') && ch <= QLatin1Char('9');
    bool ok = false;
    const unsigned value = digitsOnly ? text.toUInt(&ok) : 0;
    // With limits 1 to 100, "150" gets the range message below, but "300", or a number too big for
    // unsigned, gets this one.
    if (!ok || value > 255) {
        Fail(control, NotANumberMessage());
        return false;
    }
    if (value < min || value > max) {
        Fail(control, OutOfRangeMessage(min, max));
        return false;
    }
    // Reached only when both checks pass, so a refused text leaves the member as it was.
    member = static_cast<uint8_t>(value);
    return true;
}

void DataExchange::ListText(QComboBox* list, std::string& member) {
    if (save_) {
        member = list->currentIndex() >= 0 ? list->currentText().toStdString() : std::string();
        return;
    }
    const QString wanted = QString::fromStdString(member);
    // Every item starts with an empty text, so without this return the first item would be
    // selected.
    if (wanted.isEmpty()) return;
    for (int i = 0; i < list->count(); ++i) {
        if (list->itemText(i).startsWith(wanted, Qt::CaseInsensitive)) {
            list->setCurrentIndex(i);
            return;
        }
    }
}

void DataExchange::SetRadioIndex(const std::vector<QAbstractButton*>& group, int32_t index) {
    if (group.empty()) return;
    // An exclusive group never lets its checked button go; open it while the states are set,
    // so that "none checked" can be shown too.
    QButtonGroup* buttons = group.front()->group();
    if (buttons) buttons->setExclusive(false);
    for (size_t i = 0; i < group.size(); ++i) {
        // Index -1 equals no position, so it clears every button.
        group[i]->setChecked(static_cast<int32_t>(i) == index);
    }
    if (buttons) buttons->setExclusive(true);
}

void DataExchange::Fail(QWidget* control, const QString& message) {
    // The message comes first because the sink returns once it is dismissed; only then is the
    // focus put on the refused field, its text selected for retyping.
    if (refuse_) refuse_(message);
    control->setFocus(Qt::OtherFocusReason);
    if (auto* edit = qobject_cast<QLineEdit*>(control)) edit->selectAll();
    failedControl_ = control;
}

}  // namespace kes::ui
