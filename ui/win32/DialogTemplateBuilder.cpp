#include "ui/win32/DialogTemplateBuilder.h"

// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <commctrl.h>
// clang-format on

#include <cstring>
#include <string>

#include "core/platform/Win32Text.h"

namespace kes::ui::win32 {
namespace {

// Appends words to a byte buffer kept in WORDs; DWORD alignment is added where items start.
class TemplateWriter {
  public:
    void Word(WORD w) { words_.push_back(w); }
    void Dword(DWORD d) {
        Word(LOWORD(d));
        Word(HIWORD(d));
    }
    void Short(short s) { Word(static_cast<WORD>(s)); }
    void Text(const std::wstring& text) {
        for (wchar_t ch : text) Word(static_cast<WORD>(ch));
        Word(0);
    }
    void AlignDword() {
        if (words_.size() % 2) Word(0);
    }
    std::vector<DWORD> Finish() {
        AlignDword();
        std::vector<DWORD> out(words_.size() / 2);
        std::memcpy(out.data(), words_.data(), out.size() * sizeof(DWORD));
        return out;
    }

  private:
    std::vector<WORD> words_;
};

}  // namespace

ItemClass ItemClassOf(const ControlTemplate& c) {
    using namespace style;
    DWORD s = WS_CHILD;
    if (!(c.styles & kHidden)) s |= WS_VISIBLE;
    if (c.styles & kDisabled) s |= WS_DISABLED;
    if (c.styles & kGroup) s |= WS_GROUP;
    if (c.styles & kVScroll) s |= WS_VSCROLL;
    switch (c.kind) {
        case CtlKind::GroupBox:
            return {L"BUTTON", s | BS_GROUPBOX};
        case CtlKind::Label:
            // Run-time texts (a camera's version) are shown as they are: no mnemonics. A label
            // beside a field centres its one line on the field's middle.
            return {L"STATIC",
                    s | SS_LEFT | SS_NOPREFIX | ((c.styles & kCenterV) ? SS_CENTERIMAGE : 0)};
        case CtlKind::Icon:
            return {L"STATIC", s | SS_ICON};
        case CtlKind::DropDownList:
            return {L"COMBOBOX",
                    s | WS_TABSTOP | CBS_DROPDOWNLIST | ((c.styles & kSorted) ? CBS_SORT : 0)};
        case CtlKind::Edit:
            return {L"EDIT", s | WS_TABSTOP | WS_BORDER | ES_AUTOHSCROLL |
                                 ((c.styles & kReadOnly) ? ES_READONLY : 0) |
                                 ((c.styles & kPassword) ? ES_PASSWORD : 0)};
        case CtlKind::PushButton:
            return {L"BUTTON",
                    s | WS_TABSTOP | ((c.styles & kDefault) ? BS_DEFPUSHBUTTON : BS_PUSHBUTTON)};
        case CtlKind::CheckBox:
            return {L"BUTTON",
                    s | WS_TABSTOP | BS_AUTOCHECKBOX | ((c.styles & kTextLeft) ? BS_LEFTTEXT : 0)};
        case CtlKind::RadioButton:
            // The group's first button is its Tab stop until the host moves it to the checked one.
            return {L"BUTTON", s | BS_AUTORADIOBUTTON | ((c.styles & kGroup) ? WS_TABSTOP : 0)};
        case CtlKind::ProgressBar:
            return {PROGRESS_CLASSW, s};
        case CtlKind::IpAddress:
            return {WC_IPADDRESSW, s | WS_TABSTOP};
        case CtlKind::DvrControl:
            return {nullptr, 0};
    }
    return {nullptr, 0};
}

BuiltTemplate BuildDialogTemplate(const DialogTemplate& t, DWORD dialogStyle, DWORD exStyle) {
    TemplateWriter w;
    WORD items = 0;
    for (const auto& c : t.controls) items += ItemClassOf(c).className ? 1 : 0;

    w.Word(1);       // dlgVer
    w.Word(0xFFFF);  // signature: the extended template
    w.Dword(0);      // helpID
    w.Dword(exStyle);
    w.Dword(dialogStyle | DS_SETFONT | DS_SHELLFONT);
    w.Word(items);
    w.Short(0);
    w.Short(0);
    w.Short(static_cast<short>(t.width));
    w.Short(static_cast<short>(t.height));
    w.Word(0);  // no menu
    w.Word(0);  // the dialog class
    w.Text(kes::win32::Widen(t.caption));
    w.Word(static_cast<WORD>(t.pointSize));
    w.Word(FW_NORMAL);
    w.Word(MAKEWORD(FALSE, DEFAULT_CHARSET));  // italic, charset
    w.Text(L"MS Shell Dlg");

    for (const auto& c : t.controls) {
        const ItemClass item = ItemClassOf(c);
        if (!item.className) continue;
        w.AlignDword();
        w.Dword(0);  // helpID
        w.Dword(0);  // exStyle
        w.Dword(item.style);
        w.Short(static_cast<short>(c.place.x));
        w.Short(static_cast<short>(c.place.y));
        w.Short(static_cast<short>(c.place.width));
        w.Short(static_cast<short>(c.place.height));
        w.Dword(static_cast<DWORD>(c.id));
        w.Text(item.className);
        // An icon's image is set by the host once the window exists.
        w.Text(c.kind == CtlKind::Icon ? std::wstring() : kes::win32::Widen(c.caption));
        w.Word(0);  // no creation data
    }
    return {w.Finish()};
}

}  // namespace kes::ui::win32
