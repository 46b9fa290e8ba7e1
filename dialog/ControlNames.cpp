#include "dialog/ControlNames.h"

#include <cctype>
#include <cstring>

namespace kes::ui {
namespace {

// "&Open" is read "Open"; "&&" stands for one "&".
std::string WithoutMnemonics(const std::string& text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '&' && i + 1 < text.size())
            ++i;
        else if (text[i] == '&')
            continue;
        out += text[i];
    }
    return out;
}

// A caption as a listener hears it: without the mnemonic mark, in any letter case.
std::string SpokenCaption(const char* caption) {
    std::string spoken = WithoutMnemonics(caption);
    for (char& ch : spoken) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    return spoken;
}

bool Inside(const DluRect& in, const DluRect& out) {
    return in.x >= out.x && in.y >= out.y && in.x + in.width <= out.x + out.width &&
           in.y + in.height <= out.y + out.height;
}

}  // namespace

bool IsPlaceholderCaption(const char* caption) {
    return *caption == '\0' || std::strcmp(caption, "Static") == 0;
}

bool CaptionRepeats(const ControlTemplate& c, const DialogTemplate& t) {
    if (IsPlaceholderCaption(c.caption) || c.kind == CtlKind::Label ||
        c.kind == CtlKind::GroupBox) {
        return false;
    }
    const std::string spoken = SpokenCaption(c.caption);
    for (const auto& other : t.controls) {
        if (&other != &c && other.kind != CtlKind::Label && other.kind != CtlKind::GroupBox &&
            SpokenCaption(other.caption) == spoken) {
            return true;
        }
    }
    return false;
}

std::string EnclosingGroupCaption(const ControlTemplate& c, const DialogTemplate& t) {
    // Frames are flat siblings of the controls, so a listener hears the group only through this.
    const ControlTemplate* best = nullptr;
    for (const auto& frame : t.controls) {
        if (frame.kind != CtlKind::GroupBox || &frame == &c || !Inside(c.place, frame.place) ||
            IsPlaceholderCaption(frame.caption)) {
            continue;
        }
        if (!best ||
            frame.place.width * frame.place.height < best->place.width * best->place.height) {
            best = &frame;
        }
    }
    return best ? best->caption : "";
}

std::string AccessibleNameFor(const ControlTemplate& c, const DialogTemplate& t) {
    if (c.kind == CtlKind::Icon && *c.role) return c.role;
    if (c.kind == CtlKind::Label) return {};  // its text, or for an output text its role
    // A caption that another control has too: the role says what this one does.
    if (*c.role && CaptionRepeats(c, t)) return c.role;
    if (!IsPlaceholderCaption(c.caption)) return {};
    if (c.id != kNoId) {
        for (const auto& other : t.controls) {
            if (other.kind == CtlKind::Label && other.buddy == c.id &&
                !IsPlaceholderCaption(other.caption)) {
                return other.caption;
            }
        }
    }
    return c.role;
}

std::string AccessibleDescriptionFor(const ControlTemplate& c, const DialogTemplate& t) {
    const std::string role = c.role;
    if (!role.empty() && role != AccessibleNameFor(c, t)) return role;
    return c.kind == CtlKind::GroupBox ? std::string() : EnclosingGroupCaption(c, t);
}

std::string EmptyOutputName(const std::string& role) { return role + ": empty"; }

std::string SpokenName(const ControlTemplate& c, const DialogTemplate& t,
                       const std::string& currentText) {
    std::string fixed = AccessibleNameFor(c, t);
    if (!fixed.empty()) return fixed;
    if (c.kind == CtlKind::Label) {
        // An empty line must not sound as if its text were the name of its role.
        return *c.role && currentText.empty() ? EmptyOutputName(c.role) : currentText;
    }
    return WithoutMnemonics(currentText);
}

}  // namespace kes::ui
