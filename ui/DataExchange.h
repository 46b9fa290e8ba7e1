// One pass of the dialog data exchange: between widgets and the members of the session, in
// one direction (save: controls to members; load: members to controls). The dialog runs its
// rows in order through one DataExchange; a refused number ends the pass at that row.
#pragma once

#include <QAbstractButton>
#include <QCheckBox>
#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

class QComboBox;
class QLineEdit;
class QWidget;

namespace kes::ui {

// The text a control shows (label, edit, button, group box title).
QString WindowText(const QWidget* control);
void SetWindowText(QWidget* control, const QString& text);

// The messages that refuse a number in a save pass.
QString NotANumberMessage();
QString OutOfRangeMessage(unsigned min, unsigned max);

class DataExchange {
  public:
    // Shows a refusal to the operator; returns when it has been dismissed.
    using RefusalSink = std::function<void(const QString& message)>;

    DataExchange(bool save, RefusalSink refuse) : save_(save), refuse_(std::move(refuse)) {}

    bool Saving() const { return save_; }
    bool Failed() const { return failedControl_ != nullptr; }
    QWidget* FailedControl() const { return failedControl_; }

    // A string member and the control's text.
    void Text(QWidget* control, std::string& member);

    // An unsigned byte shown as a decimal number. Saving refuses a text that is not a number
    // from 0 to 255, then a value outside min..max: the message is shown, the focus goes to
    // the control, the pass is marked failed and false is returned (the caller stops there).
    bool Byte(QLineEdit* control, uint8_t& member, unsigned min, unsigned max);

    // A check state: 0 unchecked, 1 checked, 2 indeterminate; loading any other value
    // unchecks the box (and stores 0).
    template <class Int>
    void Check(QCheckBox* box, Int& member) {
        if (save_) {
            member = static_cast<int32_t>(box->checkState() == Qt::Checked            ? 1
                                          : box->checkState() == Qt::PartiallyChecked ? 2
                                                                                      : 0);
            return;
        }
        int32_t value = member;
        if (value < 0 || value > 2) {
            value = 0;
            member = value;
        }
        box->setTristate(value == 2);
        box->setCheckState(value == 1   ? Qt::Checked
                           : value == 2 ? Qt::PartiallyChecked
                                        : Qt::Unchecked);
    }

    // A radio group: the index of the checked button, -1 when none is checked.
    template <class Int>
    void Radio(const std::vector<QAbstractButton*>& group, Int& member) {
        if (save_) {
            int32_t index = -1;
            for (size_t i = 0; i < group.size(); ++i) {
                if (group[i]->isChecked()) {
                    index = static_cast<int32_t>(i);
                    break;
                }
            }
            member = index;
            return;
        }
        SetRadioIndex(group, member);
    }

    // The text of a drop-down list's selection. Loading selects the first item that begins
    // with the text (letter case aside) and keeps the selection when none does.
    void ListText(QComboBox* list, std::string& member);

  private:
    static void SetRadioIndex(const std::vector<QAbstractButton*>& group, int32_t index);
    void Fail(QWidget* control, const QString& message);

    bool save_;
    RefusalSink refuse_;
    QWidget* failedControl_ = nullptr;
};

}  // namespace kes::ui
