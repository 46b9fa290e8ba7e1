// One pass of the dialog data exchange: between the controls (by id, through the window) and
// the members of the session, in one direction (save: controls to members; load: members to
// controls). The dialog runs its rows in order through one DataExchange; a refused number ends
// the pass at that row.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "dialog/DialogWindow.h"

namespace kes {

// The messages that refuse a number in a save pass.
std::string NotANumberMessage();
std::string OutOfRangeMessage(unsigned min, unsigned max);

class DataExchange {
  public:
    // Shows a refusal to the operator; returns when it has been dismissed.
    using RefusalSink = std::function<void(const std::string& message)>;

    DataExchange(DialogWindow& window, bool save, RefusalSink refuse)
        : window_(window), save_(save), refuse_(std::move(refuse)) {}

    bool Saving() const { return save_; }
    bool Failed() const { return failedControl_ != 0; }
    int FailedControl() const { return failedControl_; }

    // A string member and the control's text.
    void Text(int id, std::string& member);

    // An unsigned byte shown as a decimal number. Saving refuses a text that is not a number
    // from 0 to 255, then a value outside min..max: the message is shown, the focus goes to
    // the control with its text selected, the pass is marked failed and false is returned
    // (the caller stops there).
    bool Byte(int id, uint8_t& member, unsigned min, unsigned max);

    // A check state: 0 unchecked, 1 checked, 2 indeterminate; loading any other value
    // unchecks the box (and stores 0).
    template <class Int>
    void Check(int id, Int& member) {
        if (save_) {
            member = static_cast<int32_t>(window_.GetCheck(id));
            return;
        }
        int32_t value = member;
        if (value < kUnchecked || value > kIndeterminate) {
            value = kUnchecked;
            member = value;
        }
        window_.SetCheck(id, value);
    }

    // A radio group (its buttons' ids in order): the index of the checked button, -1 when
    // none is checked.
    template <class Int>
    void Radio(const std::vector<int>& group, Int& member) {
        if (save_) {
            member = CheckedIndex(group);
            return;
        }
        const int32_t index = member;
        for (size_t i = 0; i < group.size(); ++i) {
            window_.SetCheck(group[i], static_cast<int32_t>(i) == index ? kChecked : kUnchecked);
        }
    }

    // The text of a drop-down list's selection. Loading selects the first item that begins
    // with the text (letter case aside) and keeps the selection when none does.
    void ListText(int id, std::string& member);

  private:
    int32_t CheckedIndex(const std::vector<int>& group);
    void Fail(int id, const std::string& message);

    DialogWindow& window_;
    bool save_;
    RefusalSink refuse_;
    int failedControl_ = 0;
};

}  // namespace kes
