// A window for the dialog's tests without a toolkit: it keeps each control's state as the
// dialog set it, records what the dialog did, and answers message boxes and file choices from
// a script. Workers' calls (SendToWindow, PostToWindow) wait in a queue until the test runs
// them on its own thread with Pump, as a window's message loop would.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dialog/DialogTemplates.h"
#include "dialog/DialogWindow.h"
#include "dvr/SerialPortCtrl.h"

namespace kes::test {

struct ControlState {
    ui::CtlKind kind = ui::CtlKind::Label;
    std::string text;
    int check = kUnchecked;
    bool enabled = true;
    bool shown = true;
    std::vector<std::string> items;
    int selection = -1;
    int progress = 0;
    IpFields address{};
};

struct ShownBox {
    std::string text;
    std::string caption;  // empty: the program's name
    unsigned type = 0;
};

class ScriptedWindow final : public DialogWindow {
  public:
    // The controls of the template, as a host builds them: captions, hidden and disabled.
    explicit ScriptedWindow(const ui::DialogTemplate& dialogTemplate);

    ControlState& At(int id);

    // --- the script and the record ---
    std::deque<int> answers;  // buttons pressed in the message boxes, in order; else OK or No
    std::vector<ShownBox> boxes;
    std::deque<std::optional<std::string>> files;  // answers of the open-file dialog
    std::vector<std::string> filters;
    int focus = 0;         // the control that has the focus
    int selectedText = 0;  // the edit whose text was selected last
    int aboutRuns = 0;
    int closeRequests = 0;
    std::optional<int> endResult;  // EndDialog's result, once it ran
    bool closing = false;

    // Runs the calls other threads sent or posted, until done() holds (or at most about five
    // seconds); returns done().
    bool Pump(const std::function<bool()>& done);

    // --- DialogWindow ---
    std::string GetText(int id) override;
    void SetText(int id, const std::string& text) override;
    int GetCheck(int id) override { return At(id).check; }
    void SetCheck(int id, int state) override { At(id).check = state; }
    bool IsEnabled(int id) override { return At(id).enabled; }
    void Enable(int id, bool enable) override { At(id).enabled = enable; }
    void Show(int id, bool show) override { At(id).shown = show; }
    void SetFocus(int id) override { focus = id; }
    void SelectAllText(int id) override { selectedText = id; }
    void ResetList(int id) override;
    int AddListItem(int id, const std::string& text) override;
    void InsertListItem(int id, int index, const std::string& text) override;
    int ListCount(int id) override { return static_cast<int>(At(id).items.size()); }
    std::string ListItem(int id, int index) override;
    int ListSelection(int id) override { return At(id).selection; }
    void SetListSelection(int id, int index) override;
    void SetProgress(int id, int position) override { At(id).progress = position; }
    IpFields GetAddress(int id) override { return At(id).address; }
    void SetAddress(int id, const IpFields& fields) override { At(id).address = fields; }
    void ClearAddress(int id) override { At(id).address = {}; }
    int RunMessageBox(const std::string& text, const std::string& caption, unsigned type) override;
    std::optional<std::string> ChooseOpenFile(const std::string& filter) override;
    void RunAboutBox() override { ++aboutRuns; }
    void RequestClose() override { ++closeRequests; }
    void EndDialog(int result) override { endResult = result; }
    void PostToWindow(std::function<void()> fn) override;
    void SendToWindow(const std::function<void()>& fn) override;
    void BeginClosing() override;

  private:
    std::map<int, ControlState> controls_;
    std::thread::id owner_ = std::this_thread::get_id();
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<std::function<void()>> queue_;
};

// A DVR link control that records what it is asked to do, without a toolkit.
class RecordingCtrl final : public SerialPortCtrl {
  public:
    void Login(const std::string& address, uint16_t port, const std::string& user,
               const std::string& password) override;
    void Logout() override { Record("Logout"); }
    void OpenSerialPort(const SerialSettings& settings) override;
    void CloseSerialPort() override { Record("CloseSerialPort"); }
    int16_t SendData(const uint8_t* data, uint32_t length) override;
    void SetEventSink(DvrEvents* sink) override { sink_ = sink; }
    DvrErrorDetail LastErrorDetail() const override { return detail; }

    DvrEvents* Sink() const { return sink_; }
    std::vector<std::string> Calls();
    std::vector<std::vector<uint8_t>> Sent();
    void Clear();
    // Runs in Login (on the connect worker), as the link's own doings would.
    std::function<void()> onLogin;
    // Runs in OpenSerialPort (on the connect worker).
    std::function<void()> onOpen;
    // Runs in SendData with the number of sends before this one; its result is SendData's.
    std::function<int16_t(size_t)> onSend;
    // What LastErrorDetail tells; set it before the error is raised, as the control does.
    DvrErrorDetail detail;

  private:
    void Record(std::string call);
    std::mutex mutex_;
    std::vector<std::string> calls_;
    std::vector<std::vector<uint8_t>> sent_;
    std::atomic<DvrEvents*> sink_{nullptr};
};

}  // namespace kes::test
