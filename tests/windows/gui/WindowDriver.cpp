/*
 * Drives another process's dialog through window messages and reports what it finds as gtest
 * results. Start() launches the program and WaitForWindow() finds its main window, which a Dialog
 * then works on by control id. Reads and plain settings go through Send(), which gives up after
 * kStepMs, so a program that hangs fails a step instead of blocking the test. Clicks and close
 * requests are posted, because they may open a modal box; the caller then waits for the effect
 * with WaitUntil(). Boxes and file dialogs are found again at each look by owner and class, and no
 * list of them is kept.
 */
#include "WindowDriver.h"

#include <commctrl.h>

#include <sstream>

namespace kes::gui {
namespace {

// How often a wait looks again.
constexpr DWORD kPollMs = 20;
// The file name box of the open-file dialog: a combo box in the Explorer style, an edit box in
// the old one (and in Wine's).
constexpr int kFileNameCombo = 0x47C;  // cmb13
constexpr int kFileNameEdit = 0x480;   // edt1
// A message box's text.
constexpr int kMessageTextId = 0xFFFF;

// A message that another process's window answers; false when it did not within the bound.
bool Send(HWND window, UINT message, WPARAM wParam, LPARAM lParam, LRESULT* result = nullptr) {
    // The system carries the text buffers of standard messages such as WM_GETTEXT, WM_SETTEXT and
    // CB_GETLBTEXT between the processes. It does not do so for messages from WM_USER up, so those
    // may carry plain values but no pointers.
    DWORD_PTR answer = 0;
    if (!SendMessageTimeoutW(window, message, wParam, lParam, SMTO_NORMAL, kStepMs, &answer)) {
        return false;
    }
    // Written only after an answer: on a timeout the caller's starting value stands, which
    // ProgressPos() and Choose() rely on.
    if (result) *result = static_cast<LRESULT>(answer);
    return true;
}

std::string Hex(const void* handle) {
    std::ostringstream out;
    out << handle;
    return out.str();
}

std::string Describe(HWND window) {
    return Narrow(ClassOf(window)) + " \"" + Narrow(TextOf(window)) + "\" (" + Hex(window) +
           ", owner " + Hex(GetWindow(window, GW_OWNER)) + ")";
}

std::vector<HWND> TopLevelWindows() {
    std::vector<HWND> windows;
    EnumWindows(
        [](HWND window, LPARAM all) -> BOOL {
            reinterpret_cast<std::vector<HWND>*>(all)->push_back(window);
            return TRUE;
        },
        reinterpret_cast<LPARAM>(&windows));
    // A snapshot: a window in it may be gone by the time the caller asks about it.
    return windows;
}

HWND MessageTextOf(HWND box) {
    HWND text = GetDlgItem(box, kMessageTextId);
    // A template that keeps ids in 32 bits holds the static's -1 as such.
    return text ? text : GetDlgItem(box, -1);
}

// Class #32770 is shared by ordinary dialogs, so the class alone is not enough; the text static
// with its special id is needed as well.
bool IsMessageBox(HWND window) {
    return ClassOf(window) == L"#32770" && MessageTextOf(window) != nullptr;
}

// The edit box inside a control (the control itself when it is one).
HWND EditIn(HWND control) {
    if (ClassOf(control) == L"Edit") return control;
    HWND found = nullptr;
    // The enumeration descends into children of children, so an edit box nested in a combo box
    // inside another control is found too. Returning FALSE stops at the first one.
    EnumChildWindows(
        control,
        [](HWND child, LPARAM out) -> BOOL {
            if (ClassOf(child) != L"Edit") return TRUE;
            *reinterpret_cast<HWND*>(out) = child;
            return FALSE;
        },
        reinterpret_cast<LPARAM>(&found));
    return found;
}

// Null while neither control, or no edit box within it, exists. ChooseFile() uses this to tell
// when a file dialog is ready for a path.
HWND FileNameBox(HWND fileDialog) {
    HWND control = GetDlgItem(fileDialog, kFileNameCombo);
    if (!control) control = GetDlgItem(fileDialog, kFileNameEdit);
    return control ? EditIn(control) : nullptr;
}

::testing::AssertionResult Pressable(HWND control, const std::string& what) {
    // A posted click gives no answer, so a button that could not take it is reported here, with
    // the reason, and not later as an unexplained timeout.
    if (!control) return ::testing::AssertionFailure() << what << " is not there";
    if (!IsWindowVisible(control)) return ::testing::AssertionFailure() << what << " is hidden";
    if (!IsWindowEnabled(control)) return ::testing::AssertionFailure() << what << " is disabled";
    return ::testing::AssertionSuccess();
}

}  // namespace

// A path that starts with a slash is taken as a Unix path on Wine's Z: drive: /tmp/a.exe becomes
// Z:\tmp\a.exe. Anything else, the empty path included, comes back unchanged.
std::wstring WindowsPath(const std::string& path) {
    std::wstring wide = Widen(path);
    if (wide.empty() || wide[0] != L'/') return wide;
    for (auto& c : wide) {
        if (c == L'/') c = L'\\';
    }
    return L"Z:" + wide;
}

bool WaitUntil(const std::function<bool()>& done, int limitMs) {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(limitMs);
    for (;;) {
        if (done()) return true;
        // One last look after the deadline, so a condition that came true during the final sleep
        // still counts. The limit bounds the polling, not the time a single call of done() takes.
        if (GetTickCount64() >= end) return done();
        Sleep(kPollMs);
    }
}

// --- the program ---

Program::~Program() {
    if (!info_.hProcess) return;
    if (Running()) {
        TerminateProcess(info_.hProcess, 1);
        // TerminateProcess() returns before the process is gone. The test fixture deletes the
        // folder with the running copy right after this, which fails while the program still holds
        // its files.
        WaitForSingleObject(info_.hProcess, kStepMs);
    }
    CloseHandle(info_.hThread);
    CloseHandle(info_.hProcess);
}

::testing::AssertionResult Program::Start(const std::wstring& exe, const std::wstring& arguments,
                                          const std::wstring& workingDir) {
    // The quotes keep a path with spaces together as the first argument. The string is a local,
    // writable one because CreateProcessW may change the buffer it is given.
    std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    // No environment block is passed, so the program inherits this process's, with the APPDATA
    // that the test has set.
    if (!CreateProcessW(exe.c_str(), commandLine.data(), nullptr, nullptr, FALSE, 0, nullptr,
                        workingDir.c_str(), &startup, &info_)) {
        return ::testing::AssertionFailure()
               << "cannot start " << Narrow(exe) << ": error " << GetLastError();
    }
    return ::testing::AssertionSuccess();
}

bool Program::Running() const { return ExitCode() == STILL_ACTIVE; }

// STILL_ACTIVE while the program runs. Without a process, or when the query fails, it is 0, so
// Running() is then false.
DWORD Program::ExitCode() const {
    DWORD code = 0;
    if (!info_.hProcess || !GetExitCodeProcess(info_.hProcess, &code)) return 0;
    return code;
}

HWND Program::WaitForWindow(const std::wstring& caption, int limitMs) const {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (HWND w : TopLevelWindows()) {
                DWORD pid = 0;
                GetWindowThreadProcessId(w, &pid);
                // The process id comes first: another program may have a window with the same
                // caption, and TextOf() should not spend its timeout on strangers' windows.
                if (pid == Id() && IsWindowVisible(w) && TextOf(w) == caption) {
                    found = w;
                    return true;
                }
            }
            // Ends the wait early once the program has exited, as no window can come any more. The
            // wait then reports success with nothing found, so the result is read from found and
            // not from WaitUntil().
            return !Running();
        },
        limitMs);
    return found;
}

std::string Program::DescribeWindows() const {
    std::string all;
    for (HWND w : TopLevelWindows()) {
        DWORD pid = 0;
        GetWindowThreadProcessId(w, &pid);
        if (pid == Id()) all += "  " + Describe(w) + (IsWindowVisible(w) ? "" : " hidden") + "\n";
    }
    return all.empty() ? "  (no windows)\n" : all;
}

std::wstring ClassOf(HWND window) {
    wchar_t name[256] = {};
    GetClassNameW(window, name, 256);
    return name;
}

std::wstring TextOf(HWND window) {
    if (!window) return {};
    LRESULT length = 0;
    // Asked by message because GetWindowTextW does not fetch the text of a control in another
    // process. The placeholder lets a failure message show that the window was silent, not empty.
    if (!Send(window, WM_GETTEXTLENGTH, 0, 0, &length)) return L"(no answer)";
    // WM_GETTEXT counts the terminator in the buffer size: for "OK" the length is 2, the buffer 3
    // and the copied count 2.
    std::wstring text(static_cast<size_t>(length) + 1, L'\0');
    LRESULT copied = 0;
    if (!Send(window, WM_GETTEXT, text.size(), reinterpret_cast<LPARAM>(text.data()), &copied)) {
        return L"(no answer)";
    }
    // Cut to what was really copied, since the text may have changed between the two messages and
    // the reported length may exceed the real one.
    text.resize(static_cast<size_t>(copied));
    return text;
}

// --- the dialog ---

bool Dialog::Checked(int id) const {
    LRESULT state = 0;
    // No answer counts as not checked.
    return Send(Item(id), BM_GETCHECK, 0, 0, &state) && state == BST_CHECKED;
}

int Dialog::ProgressPos(int id) const {
    // Stays -1 when the bar does not answer, which no test can mistake for a position of 0.
    LRESULT pos = -1;
    Send(Item(id), PBM_GETPOS, 0, 0, &pos);
    return static_cast<int>(pos);
}

::testing::AssertionResult Dialog::Click(int id) const {
    HWND control = Item(id);
    auto pressable = Pressable(control, "control " + std::to_string(id));
    if (!pressable) return pressable;
    // Posted, because the handler may open a modal box and would not return until it is answered.
    // Success means that the click is queued, not that it has had its effect.
    PostMessageW(control, BM_CLICK, 0, 0);
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Dialog::Type(int id, const std::wstring& text) const {
    HWND control = Item(id);
    if (!control) return ::testing::AssertionFailure() << "no control " << id;
    // Replaces the whole text at once, without keystrokes. Unlike Click(), this does not check
    // that the control is visible or enabled.
    if (!Send(control, WM_SETTEXT, 0, reinterpret_cast<LPARAM>(text.c_str()))) {
        return ::testing::AssertionFailure() << "control " << id << " took no text";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Dialog::SetAddress(int id, uint8_t a, uint8_t b, uint8_t c,
                                              uint8_t d) const {
    HWND control = Item(id);
    if (!control) return ::testing::AssertionFailure() << "no control " << id;
    if (!Send(control, IPM_SETADDRESS, 0, MAKEIPADDRESS(a, b, c, d))) {
        return ::testing::AssertionFailure() << "control " << id << " took no address";
    }
    return ::testing::AssertionSuccess();
}

::testing::AssertionResult Dialog::Choose(int id, const std::wstring& item) const {
    HWND list = Item(id);
    if (!list) return ::testing::AssertionFailure() << "no control " << id;
    LRESULT count = 0;
    // If the list does not answer, the count stays 0 and the failure below reports a list without
    // items.
    Send(list, CB_GETCOUNT, 0, 0, &count);
    std::string items;
    for (LRESULT i = 0; i < count; ++i) {
        LRESULT length = 0;
        if (!Send(list, CB_GETLBTEXTLEN, i, 0, &length) || length < 0) continue;
        // CB_GETLBTEXT takes no buffer size, so the room must come from the length just asked for,
        // plus the terminator.
        std::wstring text(static_cast<size_t>(length) + 1, L'\0');
        Send(list, CB_GETLBTEXT, i, reinterpret_cast<LPARAM>(text.data()));
        // Without this the terminator would stay part of the string, and "COM3" with five
        // characters would never equal the item asked for.
        text.resize(static_cast<size_t>(length));
        if (text != item) {
            items += " [" + Narrow(text) + "]";
            continue;
        }
        // CB_SETCURSEL sends no CBN_SELCHANGE, so the dialog is told separately, as if the user
        // had chosen; otherwise the list would show the item and the dialog would not act on it.
        if (!Send(list, CB_SETCURSEL, i, 0) ||
            !Send(window_, WM_COMMAND, MAKEWPARAM(id, CBN_SELCHANGE),
                  reinterpret_cast<LPARAM>(list))) {
            return ::testing::AssertionFailure() << "list " << id << " did not answer";
        }
        return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure()
           << "list " << id << " has no item " << Narrow(item) << "; it has" << items;
}

// Posted for the same reason as a click: the dialog may answer a close request with a question.
void Dialog::RequestClose() const { PostMessageW(window_, WM_CLOSE, 0, 0); }

std::vector<HWND> Dialog::OwnedDialogs() const {
    std::vector<HWND> owned;
    for (HWND w : TopLevelWindows()) {
        // Just dialogs owned directly by this window count; one opened over another box has a
        // different owner and is not listed.
        if (w != window_ && GetWindow(w, GW_OWNER) == window_ && IsWindowVisible(w) &&
            ClassOf(w) == L"#32770") {
            owned.push_back(w);
        }
    }
    return owned;
}

// Returns the first visible match, or null when the limit passes.
HWND Dialog::WaitForOwned(const std::function<bool(HWND)>& matches, int limitMs) const {
    HWND found = nullptr;
    WaitUntil(
        [&] {
            for (HWND w : OwnedDialogs()) {
                if (matches(w)) {
                    found = w;
                    return true;
                }
            }
            return false;
        },
        limitMs);
    return found;
}

HWND Dialog::WaitForMessageBox(int limitMs) const { return WaitForOwned(IsMessageBox, limitMs); }

std::string Dialog::DescribeOwned() const {
    std::string all;
    for (HWND w : OwnedDialogs()) {
        all += "  " + Describe(w);
        if (IsMessageBox(w)) all += ": " + Narrow(MessageBoxText(w));
        all += "\n";
    }
    return all.empty() ? "  (nothing open over the dialog)\n" : all;
}

::testing::AssertionResult Dialog::ChooseFile(int browseId, const std::wstring& path) const {
    auto clicked = Click(browseId);
    if (!clicked) return clicked;
    // Matching on the file name box, not merely on a new dialog, makes the wait last until there
    // is a field to fill.
    HWND files = WaitForOwned([](HWND w) { return FileNameBox(w) != nullptr; }, kWindowMs);
    if (!files) {
        return ::testing::AssertionFailure()
               << "no open-file dialog after a click on " << browseId << "; open:\n"
               << DescribeOwned();
    }
    if (!Send(FileNameBox(files), WM_SETTEXT, 0, reinterpret_cast<LPARAM>(path.c_str()))) {
        return ::testing::AssertionFailure() << "the file name box took no text";
    }
    HWND ok = GetDlgItem(files, IDOK);
    auto pressable = Pressable(ok, "the open-file dialog's OK button");
    if (!pressable) return pressable;
    PostMessageW(ok, BM_CLICK, 0, 0);
    // A dialog that is hidden but not yet destroyed counts as closed, since OwnedDialogs() skips
    // it too.
    if (!WaitUntil([&] { return !IsWindow(files) || !IsWindowVisible(files); }, kStepMs)) {
        return ::testing::AssertionFailure()
               << "the open-file dialog stayed open with " << Narrow(path) << "; open:\n"
               << DescribeOwned();
    }
    return ::testing::AssertionSuccess();
}

std::wstring MessageBoxText(HWND box) { return TextOf(MessageTextOf(box)); }

::testing::AssertionResult Answer(HWND box, int buttonId) {
    HWND button = GetDlgItem(box, buttonId);
    auto pressable = Pressable(button, "button " + std::to_string(buttonId) + " of the box \"" +
                                           Narrow(MessageBoxText(box)) + "\"");
    if (!pressable) return pressable;
    PostMessageW(button, BM_CLICK, 0, 0);
    // Waiting for the box to go keeps the next WaitForMessageBox() from finding this same box
    // again.
    if (!WaitUntil([&] { return !IsWindow(box) || !IsWindowVisible(box); }, kStepMs)) {
        return ::testing::AssertionFailure() << "the box \"" << Narrow(MessageBoxText(box))
                                             << "\" stayed open after button " << buttonId;
    }
    return ::testing::AssertionSuccess();
}

}  // namespace kes::gui
