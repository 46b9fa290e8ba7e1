/*
 * Moves values between the window's controls and the caller's variables, in the direction that
 * save_ fixes for the whole pass. Only Byte can refuse an input: it trims and parses the text, and
 * on a bad number calls Fail, which shows the message, puts the user back in the control and
 * records its id. The caller must then stop, since the other methods do not look at the failure
 * mark.
 */
#include "dialog/DataExchange.h"

#include <algorithm>
#include <cctype>

namespace kes {
namespace {

std::string Trimmed(const std::string& text) {
    // isspace takes the value of an unsigned char; a negative char, as UTF-8 bytes can be, would
    // be undefined.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    size_t begin = 0;
    size_t end = text.size();
    while (begin < end && space(text[begin])) ++begin;
    while (end > begin && space(text[end - 1])) --end;
    return text.substr(begin, end - begin);
}

// Whether text begins with prefix, letter case aside (ASCII, as the list's items are).
bool StartsWithNoCase(const std::string& text, const std::string& prefix) {
    if (prefix.size() > text.size()) return false;
    for (size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(text[i])) !=
            std::tolower(static_cast<unsigned char>(prefix[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

std::string NotANumberMessage() { return "Please enter a whole number from 0 to 255."; }

std::string OutOfRangeMessage(unsigned min, unsigned max) {
    return "Please enter a whole number from " + std::to_string(min) + " to " +
           std::to_string(max) + ".";
}

void DataExchange::Text(int id, std::string& member) {
    if (save_) {
        member = window_.GetText(id);
    } else {
        window_.SetText(id, member);
    }
}

bool DataExchange::Byte(int id, uint8_t& member, unsigned min, unsigned max) {
    if (!save_) {
        window_.SetText(id, std::to_string(member));
        return true;
    }
    const std::string text = Trimmed(window_.GetText(id));
    // Digits only; any value above 255 is as wrong as a letter, so counting stops there.
    unsigned value = text.empty() ? 256 : 0;
    for (char ch : text) {
        if (ch < '0' || ch > '9') {
            value = 256;
            break;
        }
        // The cap at 256 keeps a long row of digits from overflowing: "300" goes 3, 30, 256 and
        // stays there.
        value = std::min(256u, value * 10 + static_cast<unsigned>(ch - '0'));
    }
    if (value > 255) {
        Fail(id, NotANumberMessage());
        return false;
    }
    if (value < min || value > max) {
        Fail(id, OutOfRangeMessage(min, max));
        return false;
    }
    member = static_cast<uint8_t>(value);
    return true;
}

void DataExchange::ListText(int id, std::string& member) {
    if (save_) {
        // Without a selection the member is emptied, whatever text the control shows.
        member = window_.ListSelection(id) >= 0 ? window_.GetText(id) : std::string();
        return;
    }
    // An empty text is a prefix of every item and would select the first.
    if (member.empty()) return;
    const int count = window_.ListCount(id);
    for (int i = 0; i < count; ++i) {
        if (StartsWithNoCase(window_.ListItem(id, i), member)) {
            window_.SetListSelection(id, i);
            return;
        }
    }
}

int32_t DataExchange::CheckedIndex(const std::vector<int>& group) {
    for (size_t i = 0; i < group.size(); ++i) {
        if (window_.GetCheck(group[i]) == kChecked) return static_cast<int32_t>(i);
    }
    return -1;
}

void DataExchange::Fail(int id, const std::string& message) {
    // The sink returns once the message is dismissed, so the focus is set after it.
    if (refuse_) refuse_(message);
    window_.SetFocus(id);
    window_.SelectAllText(id);
    // Failed() reads 0 as no failure, so a control's id must not be 0.
    failedControl_ = id;
}

}  // namespace kes
