// The window as the dialog sees it: the few things a dialog template's host can do with its
// controls, named by control id, and with the window itself. A host (ui/qt's QDialog, a Win32
// dialog later) builds the controls from the template table, forwards their notifications to
// CKestruneDlg by id and carries out these calls; it decides nothing.
//
// Threads: every call is made on the window's thread, except PostToWindow and SendToWindow,
// which exist for the other threads (a worker, a serial port's reader) as the platform's
// PostMessage and SendMessage do.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace kes {

// The type of a message box, as a Win32 MessageBox takes it: buttons, icon, default button.
namespace mb {
constexpr unsigned kOk = 0x0;
constexpr unsigned kYesNo = 0x4;
constexpr unsigned kIconQuestion = 0x20;
constexpr unsigned kIconWarning = 0x30;
constexpr unsigned kIconInformation = 0x40;
constexpr unsigned kDefButton2 = 0x100;
constexpr unsigned kButtonsMask = 0xF;
constexpr unsigned kIconMask = 0xF0;
}  // namespace mb

// What a message box returns: the button pressed.
constexpr int kIdOk = 1;
constexpr int kIdCancel = 2;
constexpr int kIdYes = 6;
constexpr int kIdNo = 7;

// Check states of a check box or radio button.
constexpr int kUnchecked = 0;
constexpr int kChecked = 1;
constexpr int kIndeterminate = 2;

// The four fields of an IP address control; an empty field is nullopt.
using IpFields = std::array<std::optional<uint8_t>, 4>;

class DialogWindow {
  public:
    virtual ~DialogWindow() = default;

    // --- controls by id ---
    // The control's text: a label's, an edit's, a button's caption, a group's title, a
    // drop-down list's selected item.
    virtual std::string GetText(int id) = 0;
    virtual void SetText(int id, const std::string& text) = 0;
    // Check boxes and radio buttons. Setting a state never runs the control's handler.
    virtual int GetCheck(int id) = 0;
    virtual void SetCheck(int id, int state) = 0;
    virtual bool IsEnabled(int id) = 0;
    virtual void Enable(int id, bool enable) = 0;
    virtual void Show(int id, bool show) = 0;
    virtual void SetFocus(int id) = 0;
    // Selects the whole text of an edit.
    virtual void SelectAllText(int id) = 0;

    // --- drop-down lists ---
    virtual void ResetList(int id) = 0;
    // Appends an item (a sorted list puts it in order); returns its index.
    virtual int AddListItem(int id, const std::string& text) = 0;
    virtual void InsertListItem(int id, int index, const std::string& text) = 0;
    virtual int ListCount(int id) = 0;
    virtual std::string ListItem(int id, int index) = 0;
    // The selected item's index, -1 when none is.
    virtual int ListSelection(int id) = 0;
    virtual void SetListSelection(int id, int index) = 0;

    // --- progress bar and IP address control ---
    virtual void SetProgress(int id, int position) = 0;
    virtual IpFields GetAddress(int id) = 0;
    virtual void SetAddress(int id, const IpFields& fields) = 0;
    virtual void ClearAddress(int id) = 0;

    // --- the window ---
    // A modal message box; caption empty: the program's name. Returns the button pressed. (Not
    // called MessageBox: windows.h makes that name a macro.)
    virtual int RunMessageBox(const std::string& text, const std::string& caption,
                              unsigned type) = 0;
    // The open-file dialog with one filter such as "Firmware Information File (*.bin)"; the
    // chosen path, or nothing on Cancel.
    virtual std::optional<std::string> ChooseOpenFile(const std::string& filter) = 0;
    // Runs the About box (template 100) modally.
    virtual void RunAboutBox() = 0;
    // The close request, as the caption's close box makes it: the host asks the dialog
    // (CKestruneDlg::OnCloseRequest) and closes when it agrees.
    virtual void RequestClose() = 0;
    // Ends the modal dialog with this result.
    virtual void EndDialog(int result) = 0;

    // --- other threads ---
    // Runs fn on the window's thread later, in posting order; dropped once the window is gone.
    virtual void PostToWindow(std::function<void()> fn) = 0;
    // Runs fn on the window's thread and waits for it (at once when called there). Once the
    // window has begun closing (BeginClosing), returns at once without running fn.
    virtual void SendToWindow(const std::function<void()>& fn) = 0;
    // The window's thread: waiting senders are released, later sends are refused.
    virtual void BeginClosing() = 0;
};

}  // namespace kes
