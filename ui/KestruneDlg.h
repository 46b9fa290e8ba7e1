// The main window: one modal dialog with the DVR connection, the camera's on-screen menu keys,
// the firmware file choice and the download. It owns the session state that its handlers,
// its worker threads and the reply parser share, and it hears the DVR link's events.
//
// Threads: every handler, the keyboard filter and the DVR events run on the UI thread.
// Workers (connect, download, search) run on threads the dialog owns and reach the window
// only through its WorkerWindow. Closing the window stops and joins them.
#pragma once

#include <QDialog>
#include <QIcon>
#include <QString>
#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "camera/CommandFrame.h"
#include "camera/ReplyParser.h"
#include "camera/ServiceCommands.h"
#include "core/AppSettings.h"
#include "core/Clock.h"
#include "core/SessionState.h"
#include "dvr/KnownDvrs.h"
#include "dvr/SerialPortCtrl.h"
#include "serial/SerialPort.h"
#include "ui/DialogBuilder.h"
#include "ui/QtWorkerWindow.h"
#include "ui/WorkerThreads.h"

class QCheckBox;
class QComboBox;
class QGroupBox;
class QKeyEvent;
class QLineEdit;
class QMenu;
class QProgressBar;
class QPushButton;

namespace kes {

namespace ui {
class DataExchange;
class IpAddressEdit;
}  // namespace ui

// How a message box looks.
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

// Command ids of the window menu.
constexpr unsigned kIdmAboutBox = 0x0010;
constexpr unsigned kScClose = 0xF060;

// How the window reaches the direct serial link.
struct DirectLinkOptions {
    // Shows the service panel below the main form (kestrune --service).
    bool servicePanel = false;
    // Ports the system does not list (a pseudo-terminal, a udev symlink), added to the list.
    std::vector<std::string> extraPorts;
    // Where the system's device tree is looked up; "/" but for tests.
    std::string systemRoot = "/";
};

class CKestruneDlg : public QDialog, public DvrEvents, private LocalPortAccess {
    Q_OBJECT
  public:
    // iniPath: the settings file; empty means "Fw_Path.ini" where the program keeps it.
    CKestruneDlg(SerialPortCtrl& serialCtrl, Clock& clock, const AppSettings& settings,
                 const QString& iniPath = {}, QWidget* parent = nullptr,
                 DirectLinkOptions direct = {});
    ~CKestruneDlg() override;

    // One pass of the data exchange: save = controls to members, else members to controls.
    // Returns false when a number was refused (the pass stopped at that control).
    bool UpdateData(bool save = true);
    // A worker's request for the data exchange: wParam 1 saves, 0 loads. Returns 0.
    long OnUpdateControls(uintptr_t wParam, intptr_t lParam);

    SessionState& State() { return m_State; }
    const SessionState& State() const { return m_State; }
    WorkerWindow& Window() { return m_WorkerWindow; }
    // Workers (connect, download, search) started and not yet returned: 0 once a worker's
    // ending, with everything it asked of the window, is over.
    int RunningWorkers() const { return m_Workers.Running(); }
    // The control with this id, or nullptr (the DVR link control has no widget).
    QWidget* Control(int id) const;
    // The window menu (right mouse button on the dialog): Close, and About after a separator.
    QMenu* SystemMenu() const { return m_SystemMenu; }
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
    void OnSysCommand(unsigned id);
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

    // --- events of the DVR link (UI thread) ---
    void StatusChanged(int32_t code) override { OnDvrStatus(code); }
    void ErrorOccurred(uint32_t code) override { OnDvrError(code); }
    void DataReceived(const uint8_t* data, uint32_t length) override { OnDvrData(data, length); }

    // The DVR link's key question (ui/DvrKeyQuestion.cpp): asks whether to trust a DVR key
    // met for the first time (true: trust and pin it), or tells that a known DVR's key has
    // changed (refused whatever the answer). Tests replace it.
    virtual bool ConfirmDvrKey(const DvrKeyQuestion& question);

  protected:
    // Shows a message box and returns when it is dismissed. Tests replace it.
    virtual void ShowMessageBox(const QString& text, MessageStyle style);
    // The open-file dialog with one filter such as "Firmware Information File (*.bin)"; the
    // chosen path, or nothing on Cancel. Tests replace it.
    virtual std::optional<QString> ChooseOpenFile(const QString& filter);
    // Runs the About box modally.
    virtual void RunAboutBox();
    // Asks whether to close while an upgrade runs; true to close. Tests replace it.
    virtual bool AskToCloseDuringUpgrade();

    bool eventFilter(QObject* watched, QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void reject() override;

  private:
    class SearchUiAdapter;
    class SerialEventsAdapter;

    // --- the local port (LocalPortAccess) ---
    void OpenLocalPort() override;
    void CloseLocalPort() override;
    bool SendLocalFrame(const CommandFrame& frame) override;
    void FillComPortList();
    // Makes the checked radio of the group the group's only Tab stop.
    void FixRadioTabStop(int firstId);
    // Save pass, RS485 ID check, then the command.
    void RunService(ServiceCommand command);

    bool OnInitDialog();
    bool DoDataExchange(ui::DataExchange& dx);
    // The keyboard filter; true when the key is consumed.
    bool PreTranslateMessage(QWidget* target, QKeyEvent* key);
    void InstallKeyboardFilter(QWidget* widget);
    void BuildSystemMenu();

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

    template <class T>
    void Attach(int id, T*& member);

    // --- shared state and collaborators ---
    SessionState m_State;
    SerialPortCtrl& m_SerialCtrl;
    Clock& m_Clock;
    std::string m_DefaultPassword;
    QString m_IniPathOverride;
    QIcon m_hIcon;
    ReplyParser m_Parser;
    ui::BuiltDialog m_Template;
    ui::QtWorkerWindow m_WorkerWindow;
    ui::WorkerThreads m_Workers;
    std::unique_ptr<SearchUiAdapter> m_SearchUi;
    DirectLinkOptions m_Direct;
    // Declared before the port: the port's reader may still call it while the port closes.
    std::unique_ptr<SerialEventsAdapter> m_SerialEvents;
    CSerialPort m_LocalPort;
    QMenu* m_SystemMenu = nullptr;
    bool m_ResendingKey = false;
    // Set when the DVR link refused the DVR's key during a connect attempt (cleared by the next
    // Connect): the attempt's worker stops waiting and says nothing more.
    std::atomic<bool> m_KeyRefused{false};
    // Above 0 while the window itself changes the controls (the data exchange).
    int m_ChangingControls = 0;

    // --- controls bound by the data exchange ---
    QComboBox* m_ComPortCombo = nullptr;
    QPushButton* m_DownloadButton = nullptr;
    QCheckBox* m_UseFirmwareCheck = nullptr;
    QCheckBox* m_UseLoaderCheck = nullptr;
    QProgressBar* m_Progress = nullptr;
    QPushButton* m_ReadVersionButton = nullptr;
    QPushButton* m_UpButton = nullptr;
    QPushButton* m_DownButton = nullptr;
    QPushButton* m_LeftButton = nullptr;
    QPushButton* m_RightButton = nullptr;
    QPushButton* m_EnterButton = nullptr;
    QGroupBox* m_OsdGroup = nullptr;
    QPushButton* m_ResetButton = nullptr;
    QCheckBox* m_HiddenCheck = nullptr;
    QCheckBox* m_LoaderUpgradeCheck = nullptr;
    QCheckBox* m_OsdSwitch = nullptr;
    QComboBox* m_Rs485IdList = nullptr;
    QPushButton* m_SearchButton = nullptr;
    ui::IpAddressEdit* m_DvrAddressCtrl = nullptr;
    QComboBox* m_DvrPortList = nullptr;
    QLineEdit* m_UserIdEdit = nullptr;
    QLineEdit* m_PasswordEdit = nullptr;
    QLineEdit* m_NetPortEdit = nullptr;
};

}  // namespace kes
