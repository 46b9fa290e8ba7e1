// The Win32 window of a CKestruneDlg: a modeless dialog built from the dialog's template
// (DialogTemplateBuilder) with the standard controls, run by a message loop of our own so that
// the dialog's keyboard filter sees each key before IsDialogMessageW does. It forwards
// WM_COMMAND by control id, the window menu and the close request to the dialog, and carries
// out what the dialog asks of its window (DialogWindow). It decides nothing.
//
// What a driver from outside can rely on: the window's caption is the template's, each
// control's dialog item id is its template id, and the controls are Windows' standard classes.
//
// Threads: made, run and destroyed on one thread (the UI thread); PostToWindow and
// SendToWindow are for the dialog's other threads.
#pragma once

#include <windows.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "dialog/DialogWindow.h"
#include "dialog/KestruneDlg.h"
#include "ui/win32/ControlWindows.h"
#include "ui/win32/DialogTemplateBuilder.h"
#include "ui/win32/WindowCalls.h"

namespace kes::ui::win32 {

class Win32DialogHost final : public DialogWindow {
  public:
    // calls: the queue the window's WM_APP messages serve; the DVR link's dispatcher may share
    // it (MakeUiDispatcher). instance: where the icon resource (id 1) is looked up.
    explicit Win32DialogHost(CKestruneDlg& dlg,
                             std::shared_ptr<WindowCalls> calls = WindowCalls::Make(),
                             HINSTANCE instance = GetModuleHandleW(nullptr));
    // Destroys the window if it is still there (the dialog's OnDestroy runs).
    ~Win32DialogHost() override;
    Win32DialogHost(const Win32DialogHost&) = delete;
    Win32DialogHost& operator=(const Win32DialogHost&) = delete;

    // Builds the window and runs the dialog's OnInitDialog; false when Windows refused it.
    bool Create();
    // Shows the window and runs its messages until the dialog ends; then destroys the window.
    // Returns the result given to EndDialog.
    int RunModal();
    // One message through the keyboard filter and the dialog manager, as RunModal's loop does.
    void Dispatch(MSG& msg);
    bool Ended() const { return ended_; }
    // What the program still has to do when the Windows session ends (a logout, a shutdown)
    // with the window open: Windows ends the process once WM_ENDSESSION has returned, so the
    // work after RunModal (the demo's DVR and its folder) is done here, after the dialog's
    // own close.
    void OnSessionEnd(std::function<void()> cleanup) { sessionEnd_ = std::move(cleanup); }

    HWND Hwnd() const { return hwnd_; }
    HWND Control(int id) const { return hwnd_ ? GetDlgItem(hwnd_, id) : nullptr; }
    CKestruneDlg& Dlg() { return dlg_; }

    // --- DialogWindow ---
    std::string GetText(int id) override;
    void SetText(int id, const std::string& text) override;
    int GetCheck(int id) override;
    void SetCheck(int id, int state) override;
    bool IsEnabled(int id) override;
    void Enable(int id, bool enable) override;
    void Show(int id, bool show) override;
    void SetFocus(int id) override;
    void SelectAllText(int id) override;
    void ResetList(int id) override;
    int AddListItem(int id, const std::string& text) override;
    void InsertListItem(int id, int index, const std::string& text) override;
    int ListCount(int id) override;
    std::string ListItem(int id, int index) override;
    int ListSelection(int id) override;
    void SetListSelection(int id, int index) override;
    void SetProgress(int id, int position) override;
    IpFields GetAddress(int id) override;
    void SetAddress(int id, const IpFields& fields) override;
    void ClearAddress(int id) override;
    int RunMessageBox(const std::string& text, const std::string& caption, unsigned type) override;
    std::optional<std::string> ChooseOpenFile(const std::string& filter) override;
    void RunAboutBox() override;
    void RequestClose() override;
    void EndDialog(int result) override;
    void PostToWindow(std::function<void()> fn) override;
    void SendToWindow(const std::function<void()>& fn) override;
    void BeginClosing() override;

  private:
    static INT_PTR CALLBACK DialogProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam);
    INT_PTR OnMessage(UINT message, WPARAM wParam, LPARAM lParam);
    void SetUpWindow();
    // The keyboard filter's part of a key message; true when the key goes no further.
    bool FilterKey(const MSG& msg);
    void OnDpiChanged(UINT dpi, const RECT& suggested);
    // Makes the checked radio of each group the group's only Tab stop.
    void FixRadioTabStops();

    CKestruneDlg& dlg_;
    std::shared_ptr<WindowCalls> calls_;
    HINSTANCE instance_;
    BuiltTemplate template_;
    HWND hwnd_ = nullptr;
    HICON bigIcon_ = nullptr;
    HICON smallIcon_ = nullptr;
    HFONT dpiFont_ = nullptr;  // the controls' font made for a new DPI; none before one
    // Each template control that has a window, with its window, in template order.
    ControlWindows items_;
    std::map<int, CtlKind> kinds_;
    bool ended_ = false;
    int result_ = 0;
    std::function<void()> sessionEnd_;
};

}  // namespace kes::ui::win32
