// The main dialog without a toolkit: one modal dialog with the DVR connection, the camera's
// on-screen menu keys, the firmware file choice and the download. It owns the session state
// that its handlers, its worker threads and the reply parser share, hears the DVR link's
// events, and works its controls through the window that hosts it (DialogWindow).
//
// Threads: every handler, the keyboard filter and the DVR events run on the window's thread.
// Workers (connect, download, search) run on threads the dialog owns and reach the window only
// through its WorkerWindow. Closing the window stops and joins them.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/CommandFrame.h"
#include "camera/FirmwareDownload.h"
#include "camera/ReplyParser.h"
#include "camera/ServiceCommands.h"
#include "core/AppSettings.h"
#include "core/Clock.h"
#include "core/SessionState.h"
#include "core/WorkerWindow.h"
#include "dialog/DialogTemplates.h"
#include "dialog/DialogWindow.h"
#include "dialog/WorkerThreads.h"
#include "dvr/KnownDvrs.h"
#include "dvr/SerialPortCtrl.h"
#include "serial/SerialPort.h"

namespace kes {

class DataExchange;

// How a message box looks: the dialog's own kinds, each one caption, icon and set of buttons.
enum class MessageStyle {
    Refusal,     // the dialog's own: the application's name as caption, information icon
    Notice,      // the dialog's own without an icon: the application's name as caption
    Exchange,    // a number refused by the data exchange: the application's name, warning icon
    Worker,      // raised for a worker thread: the default caption, no icon
    KeyChanged,  // a DVR key refused: its own caption, warning icon
};

inline constexpr char kCloseDuringUpgradeText[] =
    "An upgrade is running. Closing now leaves the camera without a complete image. Close "
    "anyway?";
inline constexpr char kAboutMenuText[] = "&About Kestrune...";
// The caption a message box gets when its owner names none.
inline constexpr char kDefaultMessageCaption[] = "Error";

// Command ids of the window menu.
constexpr unsigned kIdmAboutBox = 0x0010;
constexpr unsigned kScClose = 0xF060;

// Notification codes a host forwards with a control's id.
constexpr int kBnClicked = 0;     // a button, check box or radio button was clicked or toggled
constexpr int kCbnSelChange = 1;  // the operator chose an item of a drop-down list

// Keys the keyboard filter looks at, by their virtual-key codes.
namespace vk {
constexpr unsigned kReturn = 0x0D;
constexpr unsigned kEscape = 0x1B;
constexpr unsigned kLeft = 0x25;
constexpr unsigned kUp = 0x26;
constexpr unsigned kRight = 0x27;
constexpr unsigned kDown = 0x28;
}  // namespace vk

// A key press as the keyboard filter sees it.
struct KeyMessage {
    unsigned key = 0;  // virtual-key code; 0 for keys the filter has no use for
    bool alt = false;
    bool ctrl = false;
};

// What the keyboard filter did with a key.
enum class KeyResult {
    Default,             // not the filter's: the key does its normal work
    Consumed,            // the filter used it up
    CommandThenDefault,  // the filter sent its command; the key then does its normal work once
};

// How the window reaches the direct serial link.
struct DirectLinkOptions {
    // Shows the service panel below the main form (kestrune --service).
    bool servicePanel = false;
    // Ports the system does not list (a pseudo-terminal, a udev symlink), added to the list.
    std::vector<std::string> extraPorts;
    // Where the system's device tree is looked up; "/" but for tests.
    std::string systemRoot = "/";
};

class CKestruneDlg : public DvrEvents, private LocalPortAccess {
  public:
    // iniPath: the settings file; empty means "Fw_Path.ini" next to programPath.
    CKestruneDlg(SerialPortCtrl& serialCtrl, Clock& clock, const AppSettings& settings,
                 std::string iniPath = {}, DirectLinkOptions direct = {},
                 std::string programPath = {});
    virtual ~CKestruneDlg();
    CKestruneDlg(const CKestruneDlg&) = delete;
    CKestruneDlg& operator=(const CKestruneDlg&) = delete;

    // The template the host builds: the main form, or with the service panel.
    const ui::DialogTemplate& Template() const;
    // Each radio group of the template by the id of its first button.
    const std::map<int, std::vector<int>>& RadioGroups() const { return m_RadioGroups; }

    // --- what the host calls ---
    // The window has built the controls: the dialog takes it and sets itself up. Returns true:
    // the host puts the focus on the first control in tab order.
    bool OnInitDialog(DialogWindow& window);
    // A control's notification; false when no handler takes it.
    bool OnCommand(int id, int notification);
    // The keyboard filter.
    KeyResult PreTranslateMessage(const KeyMessage& key);
    void OnSysCommand(unsigned id);
    // The close request: false keeps the window open (the operator chose to let an upgrade
    // run); true after OnClose has run.
    bool OnCloseRequest();
    // The session ends under the window (a signal, a logout, a shutdown): it closes as by its
    // close box, without the upgrade question, which nobody may be there to answer.
    void OnEndSession();
    // The window is going: the link's events stop, workers are stopped and joined, the local
    // port closes. Runs once; the destructor runs it too.
    void OnDestroy();

    // One pass of the data exchange: save = controls to members, else members to controls.
    // Returns false when a number was refused (the pass stopped at that control).
    bool UpdateData(bool save = true);
    // A worker's request for the data exchange: wParam 1 saves, 0 loads. Returns 0.
    long OnUpdateControls(uintptr_t wParam, intptr_t lParam);

    SessionState& State() { return m_State; }
    const SessionState& State() const { return m_State; }
    WorkerWindow& Window();
    // Workers (connect, download, search) started and not yet returned: 0 once a worker's
    // ending, with everything it asked of the window, is over.
    int RunningWorkers() const { return m_Workers.Running(); }
    // Puts a DVR address and network port into the connection fields (the demo uses it).
    void FillDvrAddress(const std::array<uint8_t, 4>& address, uint16_t netPort);

    // --- handlers ---
    void OnUp();
    void OnDown();
    void OnLeft();
    void OnRight();
    void OnEnter();
    void OnReadVersion();
    void OnReset();
    void OnLoaderUpgrade();
    void OnOsdSwitch();
    void OnBrowseFirmware();
    void OnBrowseLoader();
    void OnFileCheck();
    void OnDownload();
    void OnConnect();
    void OnDisconnect();
    void OnSelchangeDvrPort();
    void OnSelchangeRs485Id();
    void OnSearch();
    void OnClose();
    void OnDvrStatus(int32_t code);
    void OnDvrError(uint32_t code);
    void OnDvrData(const uint8_t* data, uint32_t length);
    // WM_SERIAL_RECEIVED: drains the receive ring into the reply parser. Returns 0.
    long OnSerialReceived(uintptr_t wParam, intptr_t lParam);

    // --- service commands (direct serial link) ---
    void OnSetModel();
    void OnSetBoxModel();
    void OnSetHwInfo();
    void OnReadInfo();
    void OnCommand1053();
    void OnShading();
    void OnIndoor();
    void OnOutdoor();
    void OnCameraReset();
    void OnAf();
    void OnQuickAf();
    // The panel's Read Version: over the local port, not the DVR.
    void OnReadLocalVersion();
    CSerialPort& LocalPort() { return m_LocalPort; }

    // --- events of the DVR link (window's thread) ---
    void StatusChanged(int32_t code) override { OnDvrStatus(code); }
    void ErrorOccurred(uint32_t code) override { OnDvrError(code); }
    void DataReceived(const uint8_t* data, uint32_t length) override { OnDvrData(data, length); }

    // The DVR link's key question: asks whether to trust a DVR key met for the first time
    // (true: trust and pin it), or tells that a known DVR's key has changed (refused whatever
    // the answer; the connect attempt ends on it). Tests replace it.
    virtual bool ConfirmDvrKey(const DvrKeyQuestion& question);

  protected:
    // Shows a message box and returns when it is dismissed. Tests replace it.
    virtual void ShowMessageBox(const std::string& text, MessageStyle style);
    // The open-file dialog with one filter; the chosen path, or nothing on Cancel.
    virtual std::optional<std::string> ChooseOpenFile(const std::string& filter);
    // Runs the About box modally.
    virtual void RunAboutBox();
    // Asks whether to close while an upgrade runs; true to close. Tests replace it.
    virtual bool AskToCloseDuringUpgrade();
    // The window the dialog works; valid from OnInitDialog on.
    DialogWindow& Wnd() { return *m_Wnd; }

  private:
    class SearchUiAdapter;
    class SerialEventsAdapter;
    class DialogWorkerWindow;

    // --- the local port (LocalPortAccess) ---
    void OpenLocalPort() override;
    void CloseLocalPort() override;
    bool SendLocalFrame(const CommandFrame& frame) override;
    void FillComPortList();
    // Save pass, RS485 ID check, then the command; says why when the port did not open.
    void RunService(ServiceCommand command);
    // Whether opening the local port says itself why it failed (else the button says it).
    bool LocalPortOpenSpeaks();
    void SayLocalPortNotOpened();
    // A word on the status line for a camera that has not answered Read Version.
    void NoteSilentCamera();
    // After a download that the link ended: the cause beside the failure text.
    void SayWhyUpgradeStopped(const DownloadReport& report);
    // Read Version's start on either link: save pass, RS485 ID check (false after refusing),
    // the status line blanked.
    bool StartVersionReading();

    bool DoDataExchange(DataExchange& dx);

    // An operator command frame: save pass, RS485 ID check (unless told not to), the frame,
    // then `pauses` pauses of 100 ms on this thread.
    void SendOperatorCommand(const cmd::Bytes& bytes, int pauses, bool checkId);
    void Refuse(const std::string& text, MessageStyle style = MessageStyle::Refusal);
    // False (after saying why) when the settings file cannot keep the path.
    bool PathFitsSettings(const std::string& path);
    // Stores the path as the last one chosen for key.
    void RememberPath(const char* key, const std::string& path);
    void StopWorkers();
    void RefillIdList(const std::vector<std::string>& items);

    // --- shared state and collaborators ---
    SessionState m_State;
    SerialPortCtrl& m_SerialCtrl;
    Clock& m_Clock;
    std::string m_DefaultPassword;
    std::string m_IniPathOverride;
    std::string m_ProgramPath;
    ReplyParser m_Parser;
    DialogWindow* m_Wnd = nullptr;
    std::map<int, std::vector<int>> m_RadioGroups;
    std::unique_ptr<DialogWorkerWindow> m_WorkerWindow;
    WorkerThreads m_Workers;
    std::unique_ptr<SearchUiAdapter> m_SearchUi;
    DirectLinkOptions m_Direct;
    // Declared before the port: the port's reader may still call it while the port closes.
    std::unique_ptr<SerialEventsAdapter> m_SerialEvents;
    CSerialPort m_LocalPort;
    bool m_Destroyed = false;
    // Set when the DVR link refused the DVR's key during a connect attempt (cleared by the next
    // Connect): the attempt's worker stops waiting and says nothing more.
    std::atomic<bool> m_KeyRefused{false};
    // The failure the DVR reported for the device behind its port during this download.
    std::optional<DvrErrorDetail> m_PortFailure;
    // The connect worker's wait for the port, which the port-open status may end (portwait::).
    std::atomic<uint8_t> m_PortWait{0};
    // Read Version asks from the button so far: a worker's word is for the last one only.
    std::atomic<uint32_t> m_VersionAsks{0};
};

}  // namespace kes
