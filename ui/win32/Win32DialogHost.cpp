#include "ui/win32/Win32DialogHost.h"

// windows.h first: the headers after it build on its types.
// clang-format off
#include <windows.h>
#include <commctrl.h>
#include <commdlg.h>
// clang-format on

#include <algorithm>
#include <filesystem>

#include "core/platform/Win32Text.h"
#include "ui/win32/ControlAccessible.h"

namespace kes::ui::win32 {
namespace {

using kes::win32::Narrow;
using kes::win32::Widen;

// The icon resource of the program (packaging/windows/kestrune.rc.in).
constexpr WORD kIconResource = 1;

// A pop-up with caption, window menu and a dialog frame; no minimise or maximise box; shown on
// the task bar; in the middle of the screen, where a window manager puts the Linux one.
constexpr DWORD kMainStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;
constexpr DWORD kMainExStyle = WS_EX_APPWINDOW;
constexpr DWORD kAboutStyle = WS_POPUP | WS_CAPTION | WS_SYSMENU | DS_MODALFRAME | DS_CENTER;

std::wstring TextOf(HWND hwnd) {
    const int length = GetWindowTextLengthW(hwnd);
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    text.resize(static_cast<size_t>(GetWindowTextW(hwnd, text.data(), length + 1)));
    return text;
}

// The program's file name without extension: the caption of the dialog's own message boxes.
std::wstring ApplicationName() {
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.resize(path.size() * 2);
    }
    return std::filesystem::path(path).stem().wstring();
}

HICON LoadProgramIcon(HINSTANCE instance, int metricX, int metricY) {
    return static_cast<HICON>(LoadImageW(instance, MAKEINTRESOURCEW(kIconResource), IMAGE_ICON,
                                         GetSystemMetrics(metricX), GetSystemMetrics(metricY),
                                         LR_DEFAULTCOLOR));
}

// Windows 10's own rescaling of a dialog on a change of DPI is switched off: the host lays the
// controls out again itself, from the template, in a font made for the new DPI. Looked up at
// run time: older systems (and Wine) lack the call.
void TakeOverDpiChanges(HWND dialog) {
    using SetBehavior =
        BOOL(WINAPI*)(HWND, DIALOG_DPI_CHANGE_BEHAVIORS, DIALOG_DPI_CHANGE_BEHAVIORS);
    HMODULE user = GetModuleHandleW(L"user32.dll");
    auto set = user ? reinterpret_cast<SetBehavior>(reinterpret_cast<void*>(
                          GetProcAddress(user, "SetDialogDpiChangeBehavior")))
                    : nullptr;
    if (set) set(dialog, DDC_DISABLE_ALL, DDC_DISABLE_ALL);
}

// The About box (template 100): its controls named, the program's icon in its icon control.
struct AboutBox {
    HINSTANCE instance;
    HICON icon = nullptr;
};

INT_PTR CALLBACK AboutProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
    switch (message) {
        case WM_INITDIALOG: {
            auto* about = reinterpret_cast<AboutBox*>(lParam);
            const DialogTemplate& t = AboutDialogTemplate();
            for (const auto& [c, window] : PairWithTemplate(hwnd, t)) {
                NameControl(window, *c, t);
                if (c->kind == CtlKind::Icon && about->icon)
                    SendMessageW(window, STM_SETICON, reinterpret_cast<WPARAM>(about->icon), 0);
            }
            return TRUE;
        }
        case WM_COMMAND:
            if (LOWORD(wParam) == IDOK || LOWORD(wParam) == IDCANCEL) {
                ::EndDialog(hwnd, LOWORD(wParam));
                return TRUE;
            }
            break;
        default:
            break;
    }
    return FALSE;
}

}  // namespace

Win32DialogHost::Win32DialogHost(CKestruneDlg& dlg, std::shared_ptr<WindowCalls> calls,
                                 HINSTANCE instance)
    : dlg_(dlg),
      calls_(std::move(calls)),
      instance_(instance),
      template_(BuildDialogTemplate(dlg.Template(), kMainStyle, kMainExStyle)) {
    for (const auto& c : dlg_.Template().controls) {
        if (c.id != kNoId) kinds_[c.id] = c.kind;
    }
}

Win32DialogHost::~Win32DialogHost() {
    if (hwnd_) DestroyWindow(hwnd_);
    if (bigIcon_) DestroyIcon(bigIcon_);
    if (smallIcon_) DestroyIcon(smallIcon_);
    if (dpiFont_) DeleteObject(dpiFont_);
}

bool Win32DialogHost::Create() {
    return CreateDialogIndirectParamW(instance_, template_.Get(), nullptr, &DialogProc,
                                      reinterpret_cast<LPARAM>(this)) != nullptr;
}

int Win32DialogHost::RunModal() {
    if (!hwnd_) return -1;
    ShowWindow(hwnd_, SW_SHOW);
    MSG msg;
    while (!ended_) {
        const BOOL got = GetMessageW(&msg, nullptr, 0, 0);
        if (got == 0) {
            // Somebody asked the whole program to quit: pass it on to the loop outside.
            PostQuitMessage(static_cast<int>(msg.wParam));
            break;
        }
        if (got < 0) break;
        Dispatch(msg);
    }
    if (hwnd_) DestroyWindow(hwnd_);
    return result_;
}

void Win32DialogHost::Dispatch(MSG& msg) {
    const bool ours = hwnd_ && (msg.hwnd == hwnd_ || IsChild(hwnd_, msg.hwnd));
    // Only keys of this window: not those of a message box or a list's drop-down part, which
    // are windows of their own.
    if (ours && (msg.message == WM_KEYDOWN || msg.message == WM_SYSKEYDOWN) && FilterKey(msg))
        return;
    if (hwnd_ && IsDialogMessageW(hwnd_, &msg)) return;
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
}

bool Win32DialogHost::FilterKey(const MSG& msg) {
    KeyMessage key;
    switch (msg.wParam) {
        case VK_RETURN:
        case VK_ESCAPE:
        case VK_LEFT:
        case VK_UP:
        case VK_RIGHT:
        case VK_DOWN:
            key.key = static_cast<unsigned>(msg.wParam);
            break;
        default:
            key.key = 0;
            break;
    }
    key.alt = (msg.lParam & (1 << 29)) != 0;  // the context code: Alt is held
    key.ctrl = GetKeyState(VK_CONTROL) < 0;
    switch (dlg_.PreTranslateMessage(key)) {
        case KeyResult::Consumed:
            return true;
        case KeyResult::Default:
        case KeyResult::CommandThenDefault:
            // The command (if any) has been sent; the key now does its normal work once.
            return !hwnd_;
    }
    return false;
}

INT_PTR CALLBACK Win32DialogHost::DialogProc(HWND hwnd, UINT message, WPARAM wParam,
                                             LPARAM lParam) {
    if (message == WM_INITDIALOG) {
        auto* host = reinterpret_cast<Win32DialogHost*>(lParam);
        SetWindowLongPtrW(hwnd, DWLP_USER, lParam);
        host->hwnd_ = hwnd;
        host->SetUpWindow();
        const bool focusFirst = host->dlg_.OnInitDialog(*host);
        host->FixRadioTabStops();
        return focusFirst ? TRUE : FALSE;
    }
    auto* host = reinterpret_cast<Win32DialogHost*>(GetWindowLongPtrW(hwnd, DWLP_USER));
    if (!host) return FALSE;
    if (message == WM_NCDESTROY) {
        host->hwnd_ = nullptr;
        return FALSE;
    }
    return host->OnMessage(message, wParam, lParam);
}

void Win32DialogHost::SetUpWindow() {
    calls_->Attach(hwnd_);
    TakeOverDpiChanges(hwnd_);
    const DialogTemplate& t = dlg_.Template();
    items_ = PairWithTemplate(hwnd_, t);
    for (const auto& [c, window] : items_) NameControl(window, *c, t);

    if (HMENU menu = GetSystemMenu(hwnd_, FALSE)) {
        const std::wstring about = Widen(kAboutMenuText);
        if (!about.empty()) {
            AppendMenuW(menu, MF_SEPARATOR, 0, nullptr);
            AppendMenuW(menu, MF_STRING, kIdmAboutBox, about.c_str());
        }
    }
    bigIcon_ = LoadProgramIcon(instance_, SM_CXICON, SM_CYICON);
    smallIcon_ = LoadProgramIcon(instance_, SM_CXSMICON, SM_CYSMICON);
    if (bigIcon_) SendMessageW(hwnd_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
    if (smallIcon_)
        SendMessageW(hwnd_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
}

INT_PTR Win32DialogHost::OnMessage(UINT message, WPARAM wParam, LPARAM lParam) {
    if (calls_->Run(message)) return TRUE;
    switch (message) {
        case WM_COMMAND: {
            const int id = LOWORD(wParam);
            const int code = HIWORD(wParam);
            if (lParam == 0) {
                // The dialog manager's Cancel (Escape never gets here: the filter keeps it).
                if (id == IDCANCEL) RequestClose();
                return TRUE;
            }
            const auto kind = kinds_.find(id);
            if (kind == kinds_.end()) return FALSE;
            switch (kind->second) {
                case CtlKind::PushButton:
                case CtlKind::CheckBox:
                case CtlKind::RadioButton:
                    if (code == BN_CLICKED) {
                        if (kind->second == CtlKind::RadioButton) FixRadioTabStops();
                        dlg_.OnCommand(id, kBnClicked);
                    }
                    return TRUE;
                case CtlKind::DropDownList:
                    if (code == CBN_SELCHANGE) dlg_.OnCommand(id, kCbnSelChange);
                    return TRUE;
                default:
                    return FALSE;
            }
        }
        case WM_SYSCOMMAND: {
            const unsigned command = static_cast<unsigned>(wParam) & 0xFFF0;
            if (command != kIdmAboutBox && command != SC_CLOSE) return FALSE;
            dlg_.OnSysCommand(command);
            SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
            return TRUE;
        }
        case WM_CLOSE:
            // The dialog ends the window itself (EndDialog) when it agrees.
            dlg_.OnCloseRequest();
            return TRUE;
        case WM_ENDSESSION:
            // The session ends, and the process with it once this returns: the close box's
            // cleanup now, without the upgrade question, whatever box is open (this comes
            // through the box's own message loop).
            if (wParam) {
                dlg_.OnEndSession();
                if (sessionEnd_) sessionEnd_();
            }
            SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
            return TRUE;
        case WM_DESTROY:
            // The controls still exist: the dialog stops its workers and lets go of the window.
            dlg_.OnDestroy();
            calls_->Detach();
            return TRUE;
        case WM_DPICHANGED:
            OnDpiChanged(LOWORD(wParam), *reinterpret_cast<const RECT*>(lParam));
            SetWindowLongPtrW(hwnd_, DWLP_MSGRESULT, 0);
            return TRUE;
        default:
            return FALSE;
    }
}

void Win32DialogHost::OnDpiChanged(UINT dpi, const RECT& suggested) {
    const DialogTemplate& t = dlg_.Template();
    LOGFONTW logFont{};
    auto* current = reinterpret_cast<HFONT>(SendMessageW(hwnd_, WM_GETFONT, 0, 0));
    if (!current || !GetObjectW(current, sizeof logFont, &logFont)) return;
    logFont.lfHeight = -MulDiv(t.pointSize, static_cast<int>(dpi), 72);
    HFONT font = CreateFontIndirectW(&logFont);
    if (!font) return;

    // The dialog base units of the new font, as Windows takes them: the average width of the
    // 52 letters, rounded, and the font's height.
    HDC dc = GetDC(hwnd_);
    HGDIOBJ old = SelectObject(dc, font);
    TEXTMETRICW metrics{};
    GetTextMetricsW(dc, &metrics);
    SIZE alphabet{};
    GetTextExtentPoint32W(dc, L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz", 52,
                          &alphabet);
    SelectObject(dc, old);
    ReleaseDC(hwnd_, dc);
    const int unitX = (alphabet.cx / 26 + 1) / 2;
    const int unitY = metrics.tmHeight;

    for (const auto& [c, window] : items_) {
        SendMessageW(window, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
        // Wine's address control does not hand a later font on to its four fields; telling
        // them too does no harm where it does.
        if (c->kind == CtlKind::IpAddress) {
            for (HWND field = GetWindow(window, GW_CHILD); field;
                 field = GetWindow(field, GW_HWNDNEXT)) {
                SendMessageW(field, WM_SETFONT, reinterpret_cast<WPARAM>(font), FALSE);
            }
        }
        if (c->kind == CtlKind::Icon) continue;  // an icon keeps its image's size
        // A drop-down list's height is that of its dropped list; the closed box sizes itself.
        SetWindowPos(window, nullptr, MulDiv(c->place.x, unitX, 4), MulDiv(c->place.y, unitY, 8),
                     MulDiv(c->place.width, unitX, 4), MulDiv(c->place.height, unitY, 8),
                     SWP_NOZORDER | SWP_NOACTIVATE);
    }
    if (dpiFont_) DeleteObject(dpiFont_);
    dpiFont_ = font;
    SetWindowPos(hwnd_, nullptr, suggested.left, suggested.top, suggested.right - suggested.left,
                 suggested.bottom - suggested.top, SWP_NOZORDER | SWP_NOACTIVATE);
    InvalidateRect(hwnd_, nullptr, TRUE);
}

void Win32DialogHost::FixRadioTabStops() {
    // As in the Qt window: only the checked button of a radio group is a Tab stop (the first
    // when none is); the arrow keys move within the group.
    for (const auto& [first, ids] : dlg_.RadioGroups()) {
        const auto checked = std::find_if(ids.begin(), ids.end(), [this](int id) {
            return IsDlgButtonChecked(hwnd_, id) == BST_CHECKED;
        });
        const int stop = checked != ids.end() ? *checked : ids.front();
        for (int id : ids) {
            HWND button = Control(id);
            if (!button) continue;
            const LONG_PTR style = GetWindowLongPtrW(button, GWL_STYLE);
            SetWindowLongPtrW(button, GWL_STYLE,
                              id == stop ? (style | WS_TABSTOP) : (style & ~WS_TABSTOP));
        }
    }
}

// --- DialogWindow: controls ---

std::string Win32DialogHost::GetText(int id) {
    HWND control = Control(id);
    if (!control) return {};
    if (kinds_.count(id) && kinds_.at(id) == CtlKind::DropDownList)
        return ListItem(id, ListSelection(id));
    return Narrow(TextOf(control));
}

void Win32DialogHost::SetText(int id, const std::string& text) {
    if (HWND control = Control(id)) SetWindowTextW(control, Widen(text).c_str());
}

int Win32DialogHost::GetCheck(int id) {
    switch (IsDlgButtonChecked(hwnd_, id)) {
        case BST_CHECKED:
            return kChecked;
        case BST_INDETERMINATE:
            return kIndeterminate;
        default:
            return kUnchecked;
    }
}

void Win32DialogHost::SetCheck(int id, int state) {
    HWND button = Control(id);
    if (!button) return;
    if (kinds_.count(id) && kinds_.at(id) == CtlKind::CheckBox) {
        // Only a three-state box can show "indeterminate"; it is one while it does.
        const LONG_PTR style = GetWindowLongPtrW(button, GWL_STYLE) & ~LONG_PTR{BS_TYPEMASK};
        SendMessageW(button, BM_SETSTYLE,
                     style | (state == kIndeterminate ? BS_AUTO3STATE : BS_AUTOCHECKBOX), TRUE);
    }
    // BM_SETCHECK sends no notification: no handler runs for the window's own change.
    SendMessageW(button, BM_SETCHECK,
                 state == kChecked         ? BST_CHECKED
                 : state == kIndeterminate ? BST_INDETERMINATE
                                           : BST_UNCHECKED,
                 0);
    if (kinds_.count(id) && kinds_.at(id) == CtlKind::RadioButton) FixRadioTabStops();
}

bool Win32DialogHost::IsEnabled(int id) {
    HWND control = Control(id);
    return control && IsWindowEnabled(control);
}

void Win32DialogHost::Enable(int id, bool enable) {
    HWND control = Control(id);
    if (!control) return;
    // A control that loses its enabled state with the focus would leave the keyboard nowhere:
    // the focus moves on first (Download disables itself when clicked).
    if (!enable && GetFocus() == control) SendMessageW(hwnd_, WM_NEXTDLGCTL, 0, FALSE);
    EnableWindow(control, enable);
}

void Win32DialogHost::Show(int id, bool show) {
    if (HWND control = Control(id)) ShowWindow(control, show ? SW_SHOWNA : SW_HIDE);
}

void Win32DialogHost::SetFocus(int id) {
    // The dialog manager's way, so that the default button follows.
    if (HWND control = Control(id))
        SendMessageW(hwnd_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(control), TRUE);
}

void Win32DialogHost::SelectAllText(int id) {
    if (HWND control = Control(id)) SendMessageW(control, EM_SETSEL, 0, -1);
}

void Win32DialogHost::ResetList(int id) {
    if (HWND list = Control(id)) SendMessageW(list, CB_RESETCONTENT, 0, 0);
}

int Win32DialogHost::AddListItem(int id, const std::string& text) {
    HWND list = Control(id);
    if (!list) return -1;
    const std::wstring wide = Widen(text);
    return static_cast<int>(
        SendMessageW(list, CB_ADDSTRING, 0, reinterpret_cast<LPARAM>(wide.c_str())));
}

void Win32DialogHost::InsertListItem(int id, int index, const std::string& text) {
    HWND list = Control(id);
    if (!list) return;
    const std::wstring wide = Widen(text);
    SendMessageW(list, CB_INSERTSTRING, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(wide.c_str()));
}

int Win32DialogHost::ListCount(int id) {
    HWND list = Control(id);
    return list ? static_cast<int>(SendMessageW(list, CB_GETCOUNT, 0, 0)) : 0;
}

std::string Win32DialogHost::ListItem(int id, int index) {
    HWND list = Control(id);
    if (!list || index < 0) return {};
    const LRESULT length = SendMessageW(list, CB_GETLBTEXTLEN, static_cast<WPARAM>(index), 0);
    if (length == CB_ERR) return {};
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    SendMessageW(list, CB_GETLBTEXT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<size_t>(length));
    return Narrow(text);
}

int Win32DialogHost::ListSelection(int id) {
    HWND list = Control(id);
    if (!list) return -1;
    const LRESULT selected = SendMessageW(list, CB_GETCURSEL, 0, 0);
    return selected == CB_ERR ? -1 : static_cast<int>(selected);
}

void Win32DialogHost::SetListSelection(int id, int index) {
    if (HWND list = Control(id)) SendMessageW(list, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
}

void Win32DialogHost::SetProgress(int id, int position) {
    if (HWND bar = Control(id)) SendMessageW(bar, PBM_SETPOS, static_cast<WPARAM>(position), 0);
}

namespace {

// The four field edits of an IP address control, left to right.
std::vector<HWND> AddressFields(HWND control) {
    std::vector<HWND> fields;
    for (HWND child = GetWindow(control, GW_CHILD); child; child = GetWindow(child, GW_HWNDNEXT))
        fields.push_back(child);
    std::sort(fields.begin(), fields.end(), [](HWND a, HWND b) {
        RECT ra, rb;
        GetWindowRect(a, &ra);
        GetWindowRect(b, &rb);
        return ra.left < rb.left;
    });
    return fields;
}

}  // namespace

IpFields Win32DialogHost::GetAddress(int id) {
    IpFields fields{};
    HWND control = Control(id);
    if (!control) return fields;
    DWORD address = 0;
    SendMessageW(control, IPM_GETADDRESS, 0, reinterpret_cast<LPARAM>(&address));
    const std::vector<HWND> edits = AddressFields(control);
    const uint8_t values[4] = {FIRST_IPADDRESS(address), SECOND_IPADDRESS(address),
                               THIRD_IPADDRESS(address), FOURTH_IPADDRESS(address)};
    for (size_t i = 0; i < 4; ++i) {
        // A field left empty is no number, not 0.
        const bool blank = i < edits.size() && GetWindowTextLengthW(edits[i]) == 0;
        if (!blank) fields[i] = values[i];
    }
    return fields;
}

void Win32DialogHost::SetAddress(int id, const IpFields& fields) {
    HWND control = Control(id);
    if (!control) return;
    const bool whole = std::all_of(fields.begin(), fields.end(),
                                   [](const std::optional<uint8_t>& f) { return f.has_value(); });
    if (whole) {
        SendMessageW(control, IPM_SETADDRESS, 0,
                     MAKEIPADDRESS(*fields[0], *fields[1], *fields[2], *fields[3]));
        return;
    }
    SendMessageW(control, IPM_CLEARADDRESS, 0, 0);
    const std::vector<HWND> edits = AddressFields(control);
    for (size_t i = 0; i < 4 && i < edits.size(); ++i) {
        if (fields[i]) SetWindowTextW(edits[i], std::to_wstring(*fields[i]).c_str());
    }
}

void Win32DialogHost::ClearAddress(int id) {
    if (HWND control = Control(id)) SendMessageW(control, IPM_CLEARADDRESS, 0, 0);
}

// --- DialogWindow: the window ---

int Win32DialogHost::RunMessageBox(const std::string& text, const std::string& caption,
                                   unsigned type) {
    // The type bits are Windows' own (DialogWindow.h), and so are the answers.
    const std::wstring title = caption.empty() ? ApplicationName() : Widen(caption);
    return MessageBoxW(hwnd_, Widen(text).c_str(), title.c_str(), type);
}

std::optional<std::string> Win32DialogHost::ChooseOpenFile(const std::string& filter) {
    // One filter, "Firmware Information File (*.bin)": its pattern is the text in brackets.
    std::string pattern = "*.*";
    const size_t open = filter.rfind('(');
    const size_t close = filter.rfind(')');
    if (open != std::string::npos && close != std::string::npos && close > open + 1)
        pattern = filter.substr(open + 1, close - open - 1);
    std::wstring filters = Widen(filter);
    filters += L'\0';
    filters += Widen(pattern);
    filters += L'\0';  // the list ends with two: this one and the string's own

    std::wstring file(32768, L'\0');
    OPENFILENAMEW ofn{};
    ofn.lStructSize = sizeof ofn;
    ofn.hwndOwner = hwnd_;
    ofn.lpstrFilter = filters.c_str();
    ofn.nFilterIndex = 1;
    ofn.lpstrFile = file.data();
    ofn.nMaxFile = static_cast<DWORD>(file.size());
    ofn.Flags =
        OFN_EXPLORER | OFN_FILEMUSTEXIST | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_NOCHANGEDIR;
    if (!GetOpenFileNameW(&ofn)) return std::nullopt;
    file.resize(file.find(L'\0'));
    return Narrow(file);
}

void Win32DialogHost::RunAboutBox() {
    static const BuiltTemplate about = BuildDialogTemplate(AboutDialogTemplate(), kAboutStyle, 0);
    AboutBox box{instance_, bigIcon_};
    DialogBoxIndirectParamW(instance_, about.Get(), hwnd_, &AboutProc,
                            reinterpret_cast<LPARAM>(&box));
}

void Win32DialogHost::RequestClose() {
    if (hwnd_) SendMessageW(hwnd_, WM_CLOSE, 0, 0);
}

void Win32DialogHost::EndDialog(int result) {
    ended_ = true;
    result_ = result;
    if (!hwnd_) return;
    ShowWindow(hwnd_, SW_HIDE);
    // Wakes the loop in case this came from outside a message.
    PostMessageW(hwnd_, WM_NULL, 0, 0);
}

void Win32DialogHost::PostToWindow(std::function<void()> fn) { calls_->Post(std::move(fn)); }

void Win32DialogHost::SendToWindow(const std::function<void()>& fn) { calls_->Send(fn); }

void Win32DialogHost::BeginClosing() { calls_->BeginClosing(); }

}  // namespace kes::ui::win32
