// Drives another process's dialog from outside, as Windows automation does: windows found by
// caption and owner, controls by id, and nothing but window messages to press, type, choose and
// read. Every wait polls for the thing it waits for, up to a bound, and says what it saw when the
// bound runs out. Clicks are posted, not sent: a handler that opens a modal window (a message
// box, the open-file dialog) would otherwise hold the driver until that window closed.
#pragma once

#include <gtest/gtest.h>
#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "core/platform/Win32Text.h"

namespace kes::gui {

// Bounds of the waits: well above what each step takes under Wine on a loaded machine.
constexpr int kWindowMs = 60000;   // a program's first window (Wine starts its services)
constexpr int kStepMs = 20000;     // a window reacting to a message
constexpr int kConnectMs = 60000;  // login, key question, port opening and the version read

// UTF-8 and the wide text of the API: the program's own converters.
using win32::Narrow;
using win32::Widen;
// A path as Windows names it: a Unix path (from the Linux side of the stage) on Wine's Z: drive.
std::wstring WindowsPath(const std::string& path);

// Polls done() every few milliseconds until it holds or limitMs have passed.
bool WaitUntil(const std::function<bool()>& done, int limitMs);

// A program started with CreateProcessW; ended (TerminateProcess) when still running at the end.
class Program {
  public:
    Program() = default;
    ~Program();
    Program(const Program&) = delete;
    Program& operator=(const Program&) = delete;

    ::testing::AssertionResult Start(const std::wstring& exe, const std::wstring& arguments,
                                     const std::wstring& workingDir);
    DWORD Id() const { return info_.dwProcessId; }
    bool Running() const;
    // The exit code once the program has ended; STILL_ACTIVE before.
    DWORD ExitCode() const;
    // Waits for a visible top-level window of this program with this caption.
    HWND WaitForWindow(const std::wstring& caption, int limitMs) const;
    // Every top-level window of the program: class, caption and owner, one a line.
    std::string DescribeWindows() const;

  private:
    PROCESS_INFORMATION info_{};
};

std::wstring ClassOf(HWND window);
// A window's text through WM_GETTEXT (a control's text; the caption of a top-level window).
std::wstring TextOf(HWND window);

// One dialog of another process.
class Dialog {
  public:
    explicit Dialog(HWND window = nullptr) : window_(window) {}
    HWND Handle() const { return window_; }
    HWND Item(int id) const { return GetDlgItem(window_, id); }

    std::wstring Text(int id) const { return TextOf(Item(id)); }
    bool Enabled(int id) const { return IsWindowEnabled(Item(id)) != FALSE; }
    bool Checked(int id) const;
    int ProgressPos(int id) const;
    // Posts BM_CLICK to a control that is there, shown and enabled, as a user can click it.
    ::testing::AssertionResult Click(int id) const;
    // WM_SETTEXT to an edit box.
    ::testing::AssertionResult Type(int id, const std::wstring& text) const;
    // IPM_SETADDRESS to an IP address field.
    ::testing::AssertionResult SetAddress(int id, uint8_t a, uint8_t b, uint8_t c, uint8_t d) const;
    // Chooses an item of a drop-down list as the user does: CB_SETCURSEL, then the list's
    // CBN_SELCHANGE to the dialog.
    ::testing::AssertionResult Choose(int id, const std::wstring& item) const;
    // WM_CLOSE, posted: the close request the title bar's close box makes.
    void RequestClose() const;

    // Message boxes (#32770 windows, the text in the static 0xFFFF) and other dialogs owned by
    // this one that are open now.
    std::vector<HWND> OwnedDialogs() const;
    // Waits for an owned dialog that matches; nullptr after limitMs.
    HWND WaitForOwned(const std::function<bool(HWND)>& matches, int limitMs) const;
    // Waits for a message box; nullptr after limitMs.
    HWND WaitForMessageBox(int limitMs) const;
    // Describes what is open over the dialog, for a failed wait.
    std::string DescribeOwned() const;

    // Chooses a file in the open-file dialog that a click on browseId opens: its file name box
    // filled with the path, then its OK button.
    ::testing::AssertionResult ChooseFile(int browseId, const std::wstring& path) const;

  private:
    HWND window_;
};

// A message box's text (the static 0xFFFF) and caption.
std::wstring MessageBoxText(HWND box);
// Presses a button of a message box (IDYES, IDNO, IDOK) and waits for the box to go.
::testing::AssertionResult Answer(HWND box, int buttonId);

}  // namespace kes::gui
