/*
 * Runs the dialog that controls cameras and upgrades their firmware over a DVR link or a local
 * serial port. UpdateData keeps the controls and m_State in step: handlers save the screen into
 * the state, act on it and show the result. Search, connect and download run as workers in
 * m_Workers and reach the controls through m_WorkerWindow or the search adapter, while data from
 * the link and the local port goes through m_Parser into the state. The constructor binds the
 * controls before it registers for link events, and closing joins the workers before the dialog
 * goes.
 */
#include "ui/KestruneDlg.h"

#include <QAction>
#include <QCheckBox>
#include <QCloseEvent>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QGroupBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QShortcut>
#include <algorithm>

#include "camera/CameraSearch.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "core/ControlIds.h"
#include "core/ProfileFile.h"
#include "dvr/DvrSession.h"
#include "serial/PortDiscovery.h"
#include "ui/AboutDlg.h"
#include "ui/AppIcon.h"
#include "ui/DataExchange.h"
#include "ui/IpAddressEdit.h"
#include "ui/MessageBoxText.h"

namespace kes {
namespace {

// Pause after each operator command frame; Left makes two of them.
constexpr uint32_t kCommandPauseMs = 100;

// The seven controls of the "Camera OSD Control" group that the OSD switch enables.
constexpr std::array<int, 7> kOsdControls = {ctl::kUp,    ctl::kDown,     ctl::kLeft, ctl::kRight,
                                             ctl::kEnter, ctl::kOsdGroup, ctl::kReset};

// Service panel controls that have no name in the shared id list.
constexpr int kModelVariantFirst = 1031;
// The id of a group's first button is its key in radioGroups, by which DoDataExchange looks the
// group up.
constexpr int kBoxVariantFirst = 1046;
constexpr int kHwVersion = 1049;
constexpr int kLensVersion = 1050;
constexpr int kEtcVersion = 1055;

// Service panel buttons.
constexpr int kSetModel = 1035;
constexpr int kSetHwInfo = 1043;
constexpr int kReadLocalVersion = 1044;
constexpr int kSetBoxModel = 1048;
constexpr int kReadInfo = 1051;
constexpr int kShading = 1054;
constexpr int kIndoor = 1056;
constexpr int kOutdoor = 1057;
constexpr int kCameraReset = 1058;
constexpr int kAf = 1059;
constexpr int kQuickAf = 1060;

constexpr char kNoPortsText[] = "No ports available";
constexpr char kFailOpenComPortText[] = "!Fail Open COMPORT";

// OnBrowseFirmware picks between these two texts by the loader upgrade option.
constexpr char kWrongFirmwareFile[] = "Please select correct FW file.";
constexpr char kWrongLoaderFile[] = "Please select correct Loader file.";
constexpr char kFirmwareFilter[] = "Firmware Information File (*.bin)";
constexpr char kLoaderFilter[] = "Firmware Information File (*.bit)";
constexpr char kAboutMenuText[] = "&About Kestrune...";

// The settings file: the last chosen paths.
constexpr char kPathSection[] = "Fw Path";
constexpr char kFirmwareKey[] = "Main";
constexpr char kLoaderKey[] = "FPGA";

// The connect worker's clock during an attempt whose key was refused: its pauses end at once,
// so that the attempt ends on the refusal instead of waiting out the login's looks.
class EndsOnKeyRefusal final : public Clock {
  public:
    // Both references must outlive the worker that holds this object; StopWorkers joins that
    // worker before the dialog's flag goes.
    EndsOnKeyRefusal(Clock& clock, const std::atomic<bool>& refused)
        : clock_(clock), refused_(refused) {}
    void SleepMs(uint32_t ms) override {
        if (refused_.load()) return;
        // The pause is a wait for the refusal with ms as its limit, so the Wake in ConfirmDvrKey
        // can end it early.
        clock_.SleepUntil([this] { return refused_.load(); }, ms);
    }
    bool SleepUntil(const std::function<bool()>& done, uint32_t ms) override {
        const bool ended = clock_.SleepUntil([&] { return refused_.load() || done(); }, ms);
        // The wait ends on the refusal as well as on done, so done is asked once more: a refusal
        // alone returns false and is not taken for the awaited event.
        return ended && done();
    }
    uint64_t NowMs() override { return clock_.NowMs(); }
    void Wake() override { clock_.Wake(); }

  private:
    Clock& clock_;
    const std::atomic<bool>& refused_;
};

// The connect worker's window: once the key was refused, the warning has said all there is.
class QuietAfterKeyRefusal final : public WorkerWindow {
  public:
    QuietAfterKeyRefusal(WorkerWindow& window, const std::atomic<bool>& refused)
        : window_(window), refused_(refused) {}
    void UpdateControls(bool save) override { window_.UpdateControls(save); }
    void RunOnUi(const std::function<void()>& fn) override { window_.RunOnUi(fn); }
    void EnableControl(int id, bool enable) override { window_.EnableControl(id, enable); }
    void SetProgress(int percent) override { window_.SetProgress(percent); }
    void ShowMessage(const std::string& text) override {
        // ConfirmDvrKey raises the flag before it shows its warning, so a message that the worker
        // sends while the warning is open is dropped too.
        if (!refused_.load()) window_.ShowMessage(text);
    }

  private:
    WorkerWindow& window_;
    const std::atomic<bool>& refused_;
};

// Caption of the dialog's own message boxes: the program's file name without extension.
QString ApplicationName() {
    // Only the last suffix is cut off: "tool.v2.exe" gives "tool.v2".
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

// The caption a message box gets when its owner names none.
QString DefaultMessageCaption() { return QStringLiteral("Error"); }

}  // namespace

// What the search needs of the dialog, on the UI thread.
class CKestruneDlg::SearchUiAdapter final : public SearchUi {
  public:
    explicit SearchUiAdapter(CKestruneDlg& dlg) : d_(dlg) {}
    void UpdateControls(bool save) override { d_.UpdateData(save); }
    void ResetIdList() override { d_.m_Rs485IdList->clear(); }
    void AddId(const std::string& text) override {
        d_.m_Rs485IdList->addItem(QString::fromStdString(text));
    }
    void SelectId(int index) override { d_.m_Rs485IdList->setCurrentIndex(index); }
    std::string SelectedIdText() override { return d_.m_Rs485IdList->currentText().toStdString(); }
    void EnableSearchButton(bool enable) override { d_.m_SearchButton->setEnabled(enable); }
    void StartSearchThread() override {
        // The thread works with references to the state, this adapter and the worker window. They
        // are members of the dialog, whose destructor joins the workers before its members go.
        d_.m_Workers.Start([this] { SearchThread(d_.m_State, *this, d_.m_WorkerWindow); });
    }

  private:
    CKestruneDlg& d_;
};

// What the local port's reader thread asks of the window: both calls are queued to the UI
// thread and dropped with the window.
class CKestruneDlg::SerialEventsAdapter final : public SerialPortEvents {
  public:
    explicit SerialEventsAdapter(CKestruneDlg& dlg) : d_(dlg) {}
    void PostSerialReceived(uint16_t portId) override {
        CKestruneDlg* dlg = &d_;
        // The dialog is the context object of the call, so Qt runs it on the dialog's thread and
        // discards it once the dialog is destroyed.
        QMetaObject::invokeMethod(
            dlg, [dlg, portId] { dlg->OnSerialReceived(portId, 0); }, Qt::QueuedConnection);
    }
    void ShowQueueFull(std::function<void()> dismissed) override {
        CKestruneDlg* dlg = &d_;
        QMetaObject::invokeMethod(
            dlg,
            [dlg, dismissed = std::move(dismissed)] {
                // ShowMessageBox returns only when the box has been closed, so dismissed tells the
                // port that the user has seen the message.
                dlg->ShowMessageBox(QString::fromUtf8(kQueueFullText), MessageStyle::Worker);
                dismissed();
            },
            Qt::QueuedConnection);
    }

  private:
    CKestruneDlg& d_;
};

// The order of the body matters: the widgets are built first because the connections look them up
// by id, the start values follow once the handlers and the keyboard filter are in place, and the
// link gets its event sink last.
CKestruneDlg::CKestruneDlg(SerialPortCtrl& serialCtrl, Clock& clock, const AppSettings& settings,
                           const QString& iniPath, QWidget* parent, DirectLinkOptions direct)
    : QDialog(parent),
      m_SerialCtrl(serialCtrl),
      m_Clock(clock),
      m_DefaultPassword(settings.defaultDvrPassword),
      m_IniPathOverride(iniPath),
      m_hIcon(ui::AppIcon()),
      m_Parser(m_State),
      m_WorkerWindow(
          this, ui::QtWorkerWindow::Host{[this](bool save) { OnUpdateControls(save ? 1 : 0, 0); },
                                         [this](int id, bool enable) {
                                             // An id without a widget in the current template is
                                             // passed over.
                                             if (QWidget* w = Control(id)) w->setEnabled(enable);
                                         },
                                         [this](int percent) {
                                             if (m_Progress) m_Progress->setValue(percent);
                                         },
                                         [this](const std::string& text) {
                                             ShowMessageBox(QString::fromStdString(text),
                                                            MessageStyle::Worker);
                                         }}),
      m_SearchUi(std::make_unique<SearchUiAdapter>(*this)),
      m_Direct(std::move(direct)),
      m_SerialEvents(std::make_unique<SerialEventsAdapter>(*this)),
      m_LocalPort(m_SerialEvents.get()) {
    // A dialog frame: caption, window menu and close box; no minimise or maximise.
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint |
                   Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    // The two panels differ only in the template chosen here; the connections and the data
    // exchange below are shared, so both templates must hold the controls these use without a
    // check.
    m_Template = ui::BuildDialog(
        this, m_Direct.servicePanel ? ui::ServiceDialogTemplate() : ui::MainDialogTemplate());

    // Notifications of the controls and their handlers.
    const auto click = [this](int id, void (CKestruneDlg::*handler)()) {
        // The id must be in the template: Control returns null for an unknown one, and connect
        // needs a real sender.
        connect(static_cast<QAbstractButton*>(Control(id)), &QAbstractButton::clicked, this,
                handler);
    };
    click(ctl::kUp, &CKestruneDlg::OnUp);
    click(ctl::kDown, &CKestruneDlg::OnDown);
    click(ctl::kLeft, &CKestruneDlg::OnLeft);
    click(ctl::kRight, &CKestruneDlg::OnRight);
    click(ctl::kEnter, &CKestruneDlg::OnEnter);
    click(ctl::kReadVersion, &CKestruneDlg::OnReadVersion);
    click(ctl::kBrowseFirmware, &CKestruneDlg::OnBrowseFirmware);
    click(ctl::kBrowseLoader, &CKestruneDlg::OnBrowseLoader);
    click(ctl::kDownload, &CKestruneDlg::OnDownload);
    click(ctl::kReset, &CKestruneDlg::OnReset);
    click(ctl::kSearch, &CKestruneDlg::OnSearch);
    click(ctl::kConnect, &CKestruneDlg::OnConnect);
    click(ctl::kDisconnect, &CKestruneDlg::OnDisconnect);
    // Check boxes run their handler on every change of state: a click, the space key, or a
    // toggle through the accessibility tree, which sends no click. The window's own changes
    // (the data exchange) run none.
    const auto toggle = [this](int id, void (CKestruneDlg::*handler)()) {
        connect(static_cast<QAbstractButton*>(Control(id)), &QAbstractButton::toggled, this,
                [this, handler] {
                    // Without this test the UpdateData(false) at the end of OnFileCheck could set
                    // a check box, raise toggled and enter the handler again.
                    if (m_ChangingControls == 0) (this->*handler)();
                });
    };
    toggle(ctl::kUseFirmware, &CKestruneDlg::OnFileCheck);
    toggle(ctl::kUseLoader, &CKestruneDlg::OnFileCheck);
    toggle(ctl::kLoaderUpgrade, &CKestruneDlg::OnLoaderUpgrade);
    toggle(ctl::kOsdSwitch, &CKestruneDlg::OnOsdSwitch);
    // In a radio group only the checked button is a Tab stop, as in a dialog of the platform;
    // the arrow keys move within the group.
    for (const auto& [first, ids] : m_Template.radioGroups) {
        for (int id : ids) {
            // Unlike the check boxes, this also follows changes made by the data exchange, since
            // the Tab stop has to match whichever button is checked.
            connect(static_cast<QAbstractButton*>(Control(id)), &QAbstractButton::toggled, this,
                    [this, first = first] { FixRadioTabStop(first); });
        }
    }
    click(kSetModel, &CKestruneDlg::OnSetModel);
    click(kSetBoxModel, &CKestruneDlg::OnSetBoxModel);
    click(kSetHwInfo, &CKestruneDlg::OnSetHwInfo);
    click(kReadInfo, &CKestruneDlg::OnReadInfo);
    click(kShading, &CKestruneDlg::OnShading);
    click(kIndoor, &CKestruneDlg::OnIndoor);
    click(kOutdoor, &CKestruneDlg::OnOutdoor);
    click(kCameraReset, &CKestruneDlg::OnCameraReset);
    click(kAf, &CKestruneDlg::OnAf);
    click(kQuickAf, &CKestruneDlg::OnQuickAf);
    // This button is looked up first because it may be absent from the template.
    if (Control(kReadLocalVersion)) click(kReadLocalVersion, &CKestruneDlg::OnReadLocalVersion);
    // "activated" comes only from the operator's choice, never from a selection by program.
    connect(static_cast<QComboBox*>(Control(ctl::kRs485IdList)), &QComboBox::activated, this,
            &CKestruneDlg::OnSelchangeRs485Id);
    connect(static_cast<QComboBox*>(Control(ctl::kDvrPortList)), &QComboBox::activated, this,
            &CKestruneDlg::OnSelchangeDvrPort);

    // The widgets built so far are reached by walking the children; later ones are caught by
    // ChildAdded in eventFilter.
    InstallKeyboardFilter(this);
    OnInitDialog();
    // Link callbacks end in UpdateData and use the member pointers, which OnInitDialog has bound
    // by now.
    m_SerialCtrl.SetEventSink(this);
}

// The link is detached first so that no callback reaches a dialog being torn down. The workers are
// joined next, and the local port is closed when none of them runs any more.
CKestruneDlg::~CKestruneDlg() {
    m_SerialCtrl.SetEventSink(nullptr);
    StopWorkers();
    m_LocalPort.Close();
}

QWidget* CKestruneDlg::Control(int id) const {
    auto found = m_Template.controls.find(id);
    // A null result means that the template has no control with this id.
    return found == m_Template.controls.end() ? nullptr : found->second;
}

template <class T>
void CKestruneDlg::Attach(int id, T*& member) {
    // Binds once and does nothing on later passes. A missing control or one of another type leaves
    // the member null, so the next pass tries again. The widgets are children of the dialog, so a
    // bound pointer stays good as long as the dialog keeps them.
    if (!member) member = qobject_cast<T*>(Control(id));
}

// Called once, from the constructor. The first exchange binds the members that the later lines
// use, then the state gets its start values, and the second exchange puts them on the screen.
bool CKestruneDlg::OnInitDialog() {
    // The template's initial list items, then a first pass with the construction values,
    // which also binds the control members.
    auto* portList = static_cast<QComboBox*>(Control(ctl::kDvrPortList));
    for (const char* item : ui::DvrPortListItems()) portList->addItem(QString::fromUtf8(item));
    // QComboBox selects the first item it is given; -1 takes that back, and the start choice is
    // made further down.
    portList->setCurrentIndex(-1);
    UpdateData(false);

    BuildSystemMenu();
    setWindowIcon(m_hIcon);

    SessionState& s = m_State;
    s.m_DvrStatus = 255;
    s.m_ReplyLen = 0;
    s.m_DvrConnected = 0;
    s.m_DvrPortOpen = 0;
    s.m_LocalPortOpen = 0;
    s.m_Downloading = 0;
    s.m_ReadingVersion = 0;
    s.m_PrefixedVersion = 0;
    s.m_CameraType = 0;
    s.m_ModelVariant = 255;
    s.m_ReadingInfo = 0;
    s.m_ReadingModel = 0;
    s.m_InfoToggle = 0;
    s.m_Searching = 0;
    s.m_AckState = 0;
    s.m_ReplyState = 0;
    s.m_FileIndexText = "0";
    s.m_FileTotalText = "0";
    s.m_AckBlocked = 0;

    FillComPortList();
    // With no port found the list is empty and stays without a selection; OpenLocalPort then tells
    // the user.
    m_ComPortCombo->setCurrentIndex(0);

    // Start values of the two search fields; the exchange takes 1 to 255 for each.
    s.m_SearchFirst = 1;
    s.m_SearchLast = 5;
    s.m_BlindMode = 0;
    s.m_CocMode = 0;

    // A path given to the constructor wins over the one derived from the program's own path.
    s.m_IniPath = m_IniPathOverride.isEmpty()
                      ? SettingsFilePath(QCoreApplication::applicationFilePath().toStdString())
                      : m_IniPathOverride.toStdString();
    const std::string firmware =
        GetPrivateProfileString(kPathSection, kFirmwareKey, "", s.m_IniPath);
    // A missing key gives the empty default, and the check box then keeps the state the template
    // gave it.
    if (!firmware.empty()) {
        s.m_FirmwarePath = firmware;
        m_UseFirmwareCheck->setEnabled(true);
    }
    const std::string loader = GetPrivateProfileString(kPathSection, kLoaderKey, "", s.m_IniPath);
    if (!loader.empty()) {
        s.m_LoaderPath = loader;
        m_UseLoaderCheck->setEnabled(true);
    }

    // These stay disabled until OnOsdSwitch enables them, which matches a switch that starts
    // unchecked.
    for (int id : kOsdControls) Control(id)->setEnabled(false);
    m_LoaderUpgradeCheck->show();
    m_HiddenCheck->hide();

    // The list has to be filled here because choosing a port by program raises no "activated", so
    // OnSelchangeDvrPort does not run for the start choice.
    RefillIdList(IdListFor("COM1").items);

    // Set by hand for the same reason: selecting an id by program does not call
    // OnSelchangeRs485Id.
    s.m_Rs485Id = 1;
    m_DvrPortList->setCurrentIndex(1);
    // OpenLocalPort opens the port at this rate.
    s.m_LocalBaud = 19200;

    s.m_UserId = "admin";
    s.m_Password = m_DefaultPassword;
    s.m_ConnectionStatus = "Disconnect";
    s.m_IdListLabel = "RS485ID";
    s.m_LoaderUpgrade = 0;
    UpdateData(false);

    // The focus starts on the first control in tab order that is shown and can take it.
    for (const auto& c : ui::MainDialogTemplate().controls) {
        QWidget* w = Control(c.id);
        // The dialog is not shown yet, so isVisible would be false for every control; isVisibleTo
        // tells whether the control will appear together with the dialog.
        if (w && w->isVisibleTo(this) && w->isEnabled() && (w->focusPolicy() & Qt::TabFocus)) {
            w->setFocus(Qt::TabFocusReason);
            break;
        }
    }
    return true;
}

void CKestruneDlg::FixRadioTabStop(int firstId) {
    // The key must be one from radioGroups, as at() throws for any other.
    const std::vector<int>& ids = m_Template.radioGroups.at(firstId);
    const auto checked = std::find_if(ids.begin(), ids.end(), [this](int id) {
        return static_cast<QAbstractButton*>(Control(id))->isChecked();
    });
    // With no button checked the first one keeps the stop; otherwise Tab could not reach the group
    // at all.
    const int stop = checked != ids.end() ? *checked : ids.front();
    for (int id : ids) {
        QWidget* w = Control(id);
        const Qt::FocusPolicy policy = w->focusPolicy();
        // Only the Tab bit changes. A button with StrongFocus that loses its stop can still get
        // the focus by a click.
        w->setFocusPolicy(id == stop ? Qt::FocusPolicy(policy | Qt::TabFocus)
                                     : Qt::FocusPolicy(policy & ~Qt::TabFocus));
    }
}

// True copies the controls into m_State, false copies m_State into the controls. A false result
// means that a number field ended the pass early.
bool CKestruneDlg::UpdateData(bool save) {
    // A count and not a flag: a message box opened by the exchange runs its own event loop, and
    // another exchange started there must not lift the guard of the outer one. Two nested passes
    // count 1, 2, 1, 0, and the check box handlers run again only at 0.
    ++m_ChangingControls;
    struct Done {
        int& count;
        // The destructor lowers the count on every way out, including the early returns of
        // DoDataExchange.
        ~Done() { --count; }
    } done{m_ChangingControls};
    ui::DataExchange dx(
        save, [this](const QString& message) { ShowMessageBox(message, MessageStyle::Exchange); });
    return DoDataExchange(dx);
}

long CKestruneDlg::OnUpdateControls(uintptr_t wParam, intptr_t /*lParam*/) {
    // Any non-zero wParam means save, the same direction as UpdateData(true).
    UpdateData(wParam != 0);
    return 0;
}

// One list serves both directions, as dx knows which way to copy. A member must be attached before
// a line that uses it, as with m_DvrPortList, m_UserIdEdit and m_PasswordEdit.
bool CKestruneDlg::DoDataExchange(ui::DataExchange& dx) {
    SessionState& s = m_State;
    const auto edit = [this](int id) { return static_cast<QLineEdit*>(Control(id)); };
    const auto radios = [this](int firstId) {
        std::vector<QAbstractButton*> group;
        // The buttons are passed in the order of the template, so the position in the group is
        // tied to that order.
        for (int id : m_Template.radioGroups.at(firstId)) {
            group.push_back(static_cast<QAbstractButton*>(Control(id)));
        }
        return group;
    };

    Attach(ctl::kComPortList, m_ComPortCombo);
    dx.Text(Control(ctl::kStatusLine), s.m_StatusText);
    dx.Text(Control(ctl::kFirmwarePath), s.m_FirmwarePath);
    dx.Text(Control(ctl::kLoaderPath), s.m_LoaderPath);
    Attach(ctl::kDownload, m_DownloadButton);
    dx.Check(static_cast<QCheckBox*>(Control(ctl::kUseFirmware)), s.m_UseFirmware);
    dx.Check(static_cast<QCheckBox*>(Control(ctl::kUseLoader)), s.m_UseLoader);
    Attach(ctl::kUseFirmware, m_UseFirmwareCheck);
    Attach(ctl::kUseLoader, m_UseLoaderCheck);
    Attach(ctl::kProgress, m_Progress);
    Attach(ctl::kReadVersion, m_ReadVersionButton);
    dx.Text(Control(ctl::kFileIndex), s.m_FileIndexText);
    dx.Text(Control(ctl::kFileTotal), s.m_FileTotalText);
    Attach(ctl::kUp, m_UpButton);
    Attach(ctl::kDown, m_DownButton);
    Attach(ctl::kLeft, m_LeftButton);
    Attach(ctl::kRight, m_RightButton);
    Attach(ctl::kEnter, m_EnterButton);
    Attach(ctl::kOsdGroup, m_OsdGroup);
    Attach(ctl::kReset, m_ResetButton);
    Attach(ctl::kHiddenCheck, m_HiddenCheck);
    Attach(ctl::kLoaderUpgrade, m_LoaderUpgradeCheck);
    Attach(ctl::kOsdSwitch, m_OsdSwitch);
    Attach(ctl::kRs485IdList, m_Rs485IdList);
    // When Byte returns false the pass ends at that field: the lines above have been copied, while
    // those below, such as the user id and the network port, keep their old values.
    if (!dx.Byte(edit(ctl::kSearchFirst), s.m_SearchFirst, 1, 255)) return false;
    if (!dx.Byte(edit(ctl::kSearchLast), s.m_SearchLast, 1, 255)) return false;
    Attach(ctl::kSearch, m_SearchButton);
    dx.Radio(radios(kModelVariantFirst), s.m_ModelVariantSel);
    dx.Radio(radios(kBoxVariantFirst), s.m_BoxVariantSel);
    dx.Radio(radios(ctl::kRev1), s.m_ModelRev);
    if (!dx.Byte(edit(kHwVersion), s.m_HwVersion, 0, 100)) return false;
    if (!dx.Byte(edit(kLensVersion), s.m_LensVersion, 0, 15)) return false;
    dx.Text(Control(ctl::kInfoText), s.m_InfoText);
    if (!dx.Byte(edit(kEtcVersion), s.m_EtcVersion, 0, 15)) return false;
    dx.Text(Control(ctl::kModelText), s.m_ModelText);
    // The DVR link control is handed to the constructor: nothing to bind.
    Attach(ctl::kDvrAddress, m_DvrAddressCtrl);
    Attach(ctl::kDvrPortList, m_DvrPortList);
    dx.ListText(m_DvrPortList, s.m_DvrPortChoice);
    Attach(ctl::kUserId, m_UserIdEdit);
    dx.Text(m_UserIdEdit, s.m_UserId);
    Attach(ctl::kPassword, m_PasswordEdit);
    dx.Text(m_PasswordEdit, s.m_Password);
    dx.Text(Control(ctl::kConnectionStatus), s.m_ConnectionStatus);
    dx.Text(Control(ctl::kIdListLabel), s.m_IdListLabel);
    dx.Text(Control(ctl::kNetPort), s.m_NetPortText);
    Attach(ctl::kNetPort, m_NetPortEdit);
    return true;
}

void CKestruneDlg::BuildSystemMenu() {
    // No window menu of our own on every desktop: the same items open with the right mouse
    // button on the dialog, and F1 opens the About box.
    m_SystemMenu = new QMenu(this);
    QAction* close = m_SystemMenu->addAction(QStringLiteral("&Close"));
    close->setShortcut(QKeySequence(Qt::ALT | Qt::Key_F4));
    connect(close, &QAction::triggered, this, [this] { OnSysCommand(kScClose); });
    const QString aboutText = QString::fromUtf8(kAboutMenuText);
    if (!aboutText.isEmpty()) {
        m_SystemMenu->addSeparator();
        QAction* about = m_SystemMenu->addAction(aboutText);
        connect(about, &QAction::triggered, this, [this] { OnSysCommand(kIdmAboutBox); });
    }
    setContextMenuPolicy(Qt::CustomContextMenu);
    connect(this, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { m_SystemMenu->popup(mapToGlobal(pos)); });
    auto* help = new QShortcut(QKeySequence(Qt::Key_F1), this);
    connect(help, &QShortcut::activated, this, [this] { OnSysCommand(kIdmAboutBox); });
}

void CKestruneDlg::OnSysCommand(unsigned id) {
    // The low four bits are masked off, because Windows uses them itself in a system command. With
    // the mask, 0x0012 and 0x001F both compare as 0x0010.
    if ((id & 0xFFF0) == kIdmAboutBox) {
        RunAboutBox();
    } else if ((id & 0xFFF0) == kScClose) {
        close();
    }
}

bool CKestruneDlg::AskToCloseDuringUpgrade() {
    QMessageBox box(this);
    box.setWindowTitle(ApplicationName());
    box.setIcon(QMessageBox::Warning);
    box.setText(QString::fromUtf8(kCloseDuringUpgradeText));
    box.setStandardButtons(QMessageBox::Yes | QMessageBox::No);
    // Enter and Escape both choose No here, so only a deliberate Yes interrupts the upgrade.
    box.setDefaultButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void CKestruneDlg::RunAboutBox() {
    CAboutDlg about(this);
    about.exec();
}

// Blocks the caller until the box is closed, but in an event loop of its own: queued calls, serial
// data and timers go on meanwhile, so m_State may have changed when it returns. The style settles
// only the caption and the icon.
void CKestruneDlg::ShowMessageBox(const QString& text, MessageStyle style) {
    QMessageBox box(this);
    ui::SetMessageBoxText(box, text);
    box.setStandardButtons(QMessageBox::Ok);
    switch (style) {
        case MessageStyle::Refusal:
            box.setWindowTitle(ApplicationName());
            box.setIcon(QMessageBox::Information);
            break;
        case MessageStyle::Notice:
            box.setWindowTitle(ApplicationName());
            box.setIcon(QMessageBox::NoIcon);
            break;
        case MessageStyle::Exchange:
            box.setWindowTitle(ApplicationName());
            box.setIcon(QMessageBox::Warning);
            break;
        case MessageStyle::Worker:
            box.setWindowTitle(DefaultMessageCaption());
            box.setIcon(QMessageBox::NoIcon);
            break;
        case MessageStyle::KeyChanged:
            box.setWindowTitle(QStringLiteral("DVR key changed"));
            box.setIcon(QMessageBox::Warning);
            break;
    }
    box.exec();
}

std::optional<QString> CKestruneDlg::ChooseOpenFile(const QString& filter) {
    const QString path = QFileDialog::getOpenFileName(this, QString(), QString(), filter);
    // A cancelled file dialog returns an empty path, which callers see as nullopt and leave
    // everything as it was.
    if (path.isEmpty()) return std::nullopt;
    return path;
}

void CKestruneDlg::Refuse(const std::string& text, MessageStyle style) {
    ShowMessageBox(QString::fromStdString(text), style);
}

// --- keyboard filter ---

void CKestruneDlg::InstallKeyboardFilter(QWidget* widget) {
    // Qt sends a key to the widget with the focus, so each widget needs the filter and not just
    // the dialog. Installing it again on the same widget does not double it; Qt only moves it to
    // the front.
    widget->installEventFilter(this);
    for (QObject* child : widget->children()) {
        if (child->isWidgetType()) InstallKeyboardFilter(static_cast<QWidget*>(child));
    }
}

bool CKestruneDlg::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::ChildAdded) {
        // The child may still be under construction, so nothing beyond its being a widget is used
        // here. Children it adds later send their own ChildAdded, which this filter then sees as
        // well.
        QObject* child = static_cast<QChildEvent*>(event)->child();
        if (child->isWidgetType()) InstallKeyboardFilter(static_cast<QWidget*>(child));
    } else if (event->type() == QEvent::KeyPress && !m_ResendingKey && watched->isWidgetType()) {
        auto* widget = static_cast<QWidget*>(watched);
        // Only keys of this window: not those of a message box, a file dialog or a list's
        // drop-down part, which are windows of their own.
        if (widget->window() == this) {
            // The result goes straight back to Qt: true stops the key before the widget sees it,
            // false lets it through.
            return PreTranslateMessage(widget, static_cast<QKeyEvent*>(event));
        }
    }
    return QDialog::eventFilter(watched, event);
}

bool CKestruneDlg::PreTranslateMessage(QWidget* target, QKeyEvent* key) {
    // A key held with Alt (and not Ctrl, which makes AltGr) is a system key: it goes straight
    // to the normal handling.
    const Qt::KeyboardModifiers mods = key->modifiers();
    // False leaves the key to its widget, so Alt+F4 and the button mnemonics keep working.
    if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier)) return false;
    switch (key->key()) {
        case Qt::Key_Return:
        case Qt::Key_Enter:
            // Enter never ends the dialog: it is the OSD's enter key, whatever has the focus.
            key->accept();
            // This runs before the test of the OSD switch, so Enter goes to OnEnter with the
            // switch off as well.
            OnEnter();
            return true;
        // Escape is swallowed; otherwise QDialog would take it as a call to reject and close the
        // window.
        case Qt::Key_Escape:
            key->accept();
            return true;
        default:
            break;
    }
    // With the switch off the arrows keep their usual work in edit fields, lists and radio groups.
    if (!m_OsdSwitch || !m_OsdSwitch->isChecked()) return false;
    void (CKestruneDlg::*handler)() = nullptr;
    switch (key->key()) {
        case Qt::Key_Left:
            handler = &CKestruneDlg::OnLeft;
            break;
        case Qt::Key_Up:
            handler = &CKestruneDlg::OnUp;
            break;
        case Qt::Key_Right:
            handler = &CKestruneDlg::OnRight;
            break;
        case Qt::Key_Down:
            handler = &CKestruneDlg::OnDown;
            break;
        default:
            return false;
    }
    (this->*handler)();
    // The key then does its normal work. It is handed on once, here, with this filter out of
    // the way: an unhandled key climbs to the parent widgets, whose filter is this one too,
    // and must not send the command again.
    QPointer<QWidget> guard(target);
    if (guard) {
        // A copy is sent because the original event is still being delivered by the caller of this
        // filter.
        std::unique_ptr<QEvent> copy(key->clone());
        m_ResendingKey = true;
        QCoreApplication::sendEvent(guard, copy.get());
        m_ResendingKey = false;
    }
    // The copy has done the key's normal work already, so the original is taken here and does not
    // do it a second time.
    key->accept();
    return true;
}

// --- operator commands ---

void CKestruneDlg::SendOperatorCommand(const cmd::Bytes& bytes, int pauses, bool checkId) {
    UpdateData(true);
    const uint8_t id = m_State.m_Rs485Id;
    // Id 0 stands for no camera chosen. Commands that need one camera are refused before a frame
    // is built.
    if (checkId && id == 0) {
        Refuse(kSelect485IdText, MessageStyle::Notice);
        return;
    }
    SendDvrFrame(m_SerialCtrl, BuildCommandFrame(id, bytes));
    // The handler returns only after its pauses: one is 100 ms, and the two of OnLeft make 200 ms.
    // They keep a distance between this frame and the next command.
    for (int i = 0; i < pauses; ++i) m_Clock.SleepMs(kCommandPauseMs);
}

void CKestruneDlg::OnUp() { SendOperatorCommand(cmd::kUp, 1, true); }
void CKestruneDlg::OnDown() { SendOperatorCommand(cmd::kDown, 1, true); }
void CKestruneDlg::OnLeft() { SendOperatorCommand(cmd::kLeft, 2, true); }
void CKestruneDlg::OnRight() { SendOperatorCommand(cmd::kRight, 1, true); }
void CKestruneDlg::OnEnter() { SendOperatorCommand(cmd::kEnter, 1, true); }
// Reset is the one command of this group that skips the id check, so its frame is sent with id 0
// too.
void CKestruneDlg::OnReset() { SendOperatorCommand(cmd::kReset, 1, false); }

void CKestruneDlg::OnReadVersion() {
    UpdateData(true);
    if (m_State.m_Rs485Id == 0) {
        Refuse(kSelect485IdText, MessageStyle::Notice);
        return;
    }
    // The status line stays blank while the camera answers.
    m_State.m_StatusText.clear();
    UpdateData(false);
    // The flag is raised before the frame goes out, so that an answer cannot arrive ahead of it.
    m_State.m_ReadingVersion = 1;
    SendDvrFrame(m_SerialCtrl, BuildCommandFrame(m_State.m_Rs485Id, cmd::kReadVersion));
    m_Clock.SleepMs(kCommandPauseMs);
}

// --- operator options ---

void CKestruneDlg::OnLoaderUpgrade() {
    UpdateData(true);
    // The data exchange only binds this check box and does not copy its state, so the handler does
    // that itself. OnBrowseFirmware reads the value to decide which files it accepts.
    m_State.m_LoaderUpgrade = m_LoaderUpgradeCheck->isChecked() ? 1 : 0;
}

void CKestruneDlg::OnOsdSwitch() {
    // The caption names what the next click does.
    const bool on = m_OsdSwitch->isChecked();
    m_OsdSwitch->setText(on ? QStringLiteral("OFF") : QStringLiteral("ON"));
    for (int id : kOsdControls) Control(id)->setEnabled(on);
}

// --- file choice ---

bool CKestruneDlg::PathFitsSettings(const std::string& path) {
    // Callers ask this before they store anything, so a refused path leaves the earlier choice in
    // place.
    if (path.find_first_of("\r\n") == std::string::npos) return true;
    Refuse(
        "The path of the chosen file has a line break in it, which the settings file cannot "
        "keep. Rename the file or its folder and choose it again.");
    return false;
}

void CKestruneDlg::RememberPath(const char* key, const std::string& path) {
    ProfileWriteProblem problem;
    // The settings file is only a convenience for the next start: whatever happens here, the path
    // chosen stays in m_State for this run.
    if (WritePrivateProfileString(kPathSection, key, path, m_State.m_IniPath, &problem)) return;
    // A settings file that cannot be written only loses the path for the next start; one that
    // exists and cannot be read is kept as it is, and the user hears why.
    if (problem.kind == ProfileWriteProblem::Kind::kUnreadable) {
        Refuse("The chosen path will not be remembered: " + problem.text +
               ". Check the file's permissions.");
    }
}

void CKestruneDlg::OnBrowseFirmware() {
    const std::optional<QString> chosen = ChooseOpenFile(QString::fromUtf8(kFirmwareFilter));
    if (!chosen) return;
    const std::string path = chosen->toStdString();
    // The mark is looked for in the file name alone, so a folder with such a name does not count.
    const bool loaderMark = HasLoaderMark(FileNameOf(path));
    // The name and the loader upgrade option must agree: a marked file is refused while the option
    // is off, an unmarked one while it is on.
    if (m_State.m_LoaderUpgrade == 0 && loaderMark) {
        Refuse(kWrongFirmwareFile);
        return;
    }
    if (m_State.m_LoaderUpgrade != 0 && !loaderMark) {
        Refuse(kWrongLoaderFile);
        return;
    }
    if (!PathFitsSettings(path)) return;
    m_State.m_FirmwarePath = path;
    RememberPath(kFirmwareKey, path);
    // With a path in place there is a file to tick, so the check box opens; whether it is ticked
    // stays with the operator.
    m_UseFirmwareCheck->setEnabled(true);
    UpdateData(false);
}

void CKestruneDlg::OnBrowseLoader() {
    const std::optional<QString> chosen = ChooseOpenFile(QString::fromUtf8(kLoaderFilter));
    if (!chosen) return;
    if (!PathFitsSettings(chosen->toStdString())) return;
    m_State.m_LoaderPath = chosen->toStdString();
    RememberPath(kLoaderKey, m_State.m_LoaderPath);
    m_UseLoaderCheck->setEnabled(true);
    UpdateData(false);
}

void CKestruneDlg::OnFileCheck() {
    // The click has changed only the widget; this pass brings the new tick into m_State, where the
    // next lines read it.
    UpdateData(true);
    const int32_t useFirmware = m_State.m_UseFirmware;
    const int32_t useLoader = m_State.m_UseLoader;
    m_DownloadButton->setEnabled(useFirmware == 1 || useLoader == 1);
    // The ticks are 0 or 1, so their sum is the number of files to send: both ticked show "2", one
    // shows "1".
    m_State.m_FileTotalText = std::to_string(useFirmware + useLoader);
    UpdateData(false);
}

// --- download ---

void CKestruneDlg::OnDownload() {
    UpdateData(true);
    UpdateData(false);
    // Both checks come before any change for the download, so a refusal returns with the progress
    // bar and the controls as they were.
    const FileCheckResult check = CheckFirmwareFiles(FileCheckInputFrom(m_State));
    if (!check.accepted) {
        if (check.refreshBeforeRefusal) UpdateData(false);
        Refuse(check.refusal);
        return;
    }
    // A value here is the text of the refusal; an empty optional means the sizes passed.
    if (const auto refusal = CheckImageSizes(m_State.m_UseFirmware != 0, m_State.m_FirmwarePath,
                                             m_State.m_UseLoader != 0, m_State.m_LoaderPath)) {
        Refuse(*refusal);
        return;
    }
    // The result of the first check is applied only now, when the sizes have passed as well.
    ApplyFileCheck(m_State, check);

    m_Progress->setValue(0);
    BeginDownload(m_State);
    for (int id : kDownloadLockedControls) Control(id)->setEnabled(false);
    // The worker starts after the state is prepared and the controls are locked, because from here
    // on it uses the same m_State as the dialog.
    m_Workers.Start([this] { DownloadThread(m_State, m_SerialCtrl, m_Clock, m_WorkerWindow); });
    UpdateData(false);
}

// --- DVR session ---

void CKestruneDlg::OnConnect() {
    UpdateData(true);
    ConnectInputs in;
    in.userId = m_State.m_UserId;
    in.password = m_State.m_Password;
    in.portChoice = m_State.m_DvrPortChoice;
    // The selected id and the address are read from their widgets, as the data exchange binds
    // these two but does not copy them.
    in.selectedIdText = m_Rs485IdList->currentText().toStdString();
    in.ipFields = m_DvrAddressCtrl->GetFields();
    in.netPortText = m_State.m_NetPortText;

    // PrepareConnect judges the inputs, and its result names the field to return to. Only Ready
    // goes on to the settings and the worker.
    switch (PrepareConnect(m_State, in)) {
        case ConnectCheck::FocusUserId:
            m_UserIdEdit->setFocus(Qt::OtherFocusReason);
            UpdateData(false);
            return;
        case ConnectCheck::FocusPassword:
            m_PasswordEdit->setFocus(Qt::OtherFocusReason);
            UpdateData(false);
            return;
        case ConnectCheck::FocusAddress:
            m_DvrAddressCtrl->ClearAddress();
            // The focus goes through the frame's proxy to the first of the four fields, ready for
            // a new address.
            m_DvrAddressCtrl->setFocus(Qt::OtherFocusReason);
            UpdateData(false);
            return;
        case ConnectCheck::BadPort:
            return;
        case ConnectCheck::Ready:
            break;
    }
    std::string problem;
    // A null result comes with its reason in problem, which is shown as it is.
    std::unique_ptr<SerialSettings> settings = MakeSerialSettings(m_State, m_SerialCtrl, &problem);
    if (!settings) {
        Refuse(problem);
        return;
    }
    // A second Connect while a first one waits starts a second worker, as the buttons allow.
    auto handed = std::make_shared<std::unique_ptr<SerialSettings>>(std::move(settings));
    // Cleared before the worker starts: a refusal left from an earlier attempt would cut this
    // one's pauses to nothing and silence its messages.
    m_KeyRefused = false;
    // A unique_ptr captured directly would make the lambda impossible to copy, hence the shared
    // pointer around it. The worker moves the settings out, so the lambda is good for one run.
    m_Workers.Start([this, handed] {
        // Both wrappers live on the worker's stack until ConnectThread returns, and only this
        // attempt goes through them; the other workers use the plain clock and window.
        EndsOnKeyRefusal clock(m_Clock, m_KeyRefused);
        QuietAfterKeyRefusal window(m_WorkerWindow, m_KeyRefused);
        ConnectThread(m_State, m_SerialCtrl, clock, window, std::move(*handed));
    });
}

void CKestruneDlg::OnDisconnect() {
    Disconnect(m_State, m_SerialCtrl);
    for (int id : kConnectionInputs) Control(id)->setEnabled(true);
}

// This and the next two are the link's callbacks. They touch widgets, so they have to run on the
// UI thread.
void CKestruneDlg::OnDvrStatus(int32_t code) {
    ApplyDvrStatus(m_State, code);
    UpdateData(false);
}

void CKestruneDlg::OnDvrError(uint32_t code) {
    ApplyDvrError(m_State, code);
    UpdateData(false);
}

void CKestruneDlg::OnDvrData(const uint8_t* data, uint32_t length) {
    // The parser's result decides whether the controls are refreshed; other data leaves the screen
    // alone.
    if (m_Parser.OnDvrData(data, length)) UpdateData(false);
}

void CKestruneDlg::RefillIdList(const std::vector<std::string>& items) {
    m_Rs485IdList->clear();
    for (const auto& item : items) m_Rs485IdList->addItem(QString::fromStdString(item));
    m_Rs485IdList->setCurrentIndex(0);
}

void CKestruneDlg::OnSelchangeDvrPort() {
    // The save pass brings the new port into m_DvrPortChoice, from which the id list and its label
    // are then chosen.
    UpdateData(true);
    const IdList list = IdListFor(m_State.m_DvrPortChoice);
    m_State.m_IdListLabel = list.label;
    RefillIdList(list.items);
    // This has to come after the save pass, which has just read the radio buttons into m_ModelRev;
    // the pass below then shows the new value.
    if (list.coax) m_State.m_ModelRev = 1;
    UpdateData(false);
}

// --- direct serial link ---

void CKestruneDlg::FillComPortList() {
    // A sorted list: each name goes where the sort puts it, as the list control would.
    std::vector<std::string> names = SystemSerialPorts(m_Direct.systemRoot);
    names.insert(names.end(), m_Direct.extraPorts.begin(), m_Direct.extraPorts.end());
    std::vector<std::string> listed;
    for (const auto& name : names) {
        // listed mirrors the combo box: each name goes into both at the same position, so the
        // index found in one is right for the other.
        const size_t at = SortedInsertPosition(listed, name);
        listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(at), name);
        m_ComPortCombo->insertItem(static_cast<int>(at), QString::fromStdString(name));
    }
}

void CKestruneDlg::OpenLocalPort() {
    if (m_ComPortCombo->count() == 0) {
        Refuse(kNoPortsText, MessageStyle::Notice);
        return;
    }
    const std::string name = m_ComPortCombo->currentText().toStdString();
    if (m_LocalPort.Open(name, static_cast<uint32_t>(m_State.m_LocalBaud.load()), 0)) {
        // The list is locked while the port is open, so the name it shows remains that of the open
        // port.
        m_ComPortCombo->setEnabled(false);
        m_State.m_LocalPortOpen = 1;
        return;
    }
    m_State.m_LocalPortOpen = 0;
    // A failed open is reported only while a download, a version reading or a search needs the
    // port. Otherwise the caller finds m_LocalPortOpen at 0 and has to speak for itself, as
    // OnReadLocalVersion does.
    if (m_State.m_Downloading || m_State.m_ReadingVersion || m_State.m_Searching) {
        Refuse(kFailOpenComPortText, MessageStyle::Notice);
    }
}

void CKestruneDlg::CloseLocalPort() {
    // A call without an open port does nothing, so closing twice does no harm.
    if (m_State.m_LocalPortOpen == 0) return;
    m_LocalPort.Close();
    m_ComPortCombo->setEnabled(true);
    m_State.m_LocalPortOpen = 0;
    // The message comes after the list and the flag are back in order, because its box lets other
    // events run.
    if (m_LocalPort.LineLost()) {
        // An adapter pulled out while a command ran: nothing else would tell.
        Refuse(m_LocalPort.LastError() + ".\nCheck the adapter and its cable, then try again.");
    }
}

bool CKestruneDlg::SendLocalFrame(const CommandFrame& frame) {
    if (m_State.m_LocalPortOpen == 0) return false;
    std::array<uint8_t, 7> bytes = frame;
    (void)m_LocalPort.Write(bytes.data(), bytes.size());
    // True means that the port was open and the frame was handed to it, not that it was sent: the
    // result of Write is dropped, and CloseLocalPort reports a lost line.
    return true;
}

long CKestruneDlg::OnSerialReceived(uintptr_t /*wParam*/, intptr_t /*lParam*/) {
    CByteQueue& ring = m_LocalPort.m_QueueRead;
    const int32_t count = ring.GetCount();
    // Several notices can wait in the queue at once. The first one to run empties the ring, and
    // the others find nothing.
    if (count == 0) return 0;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    // Exactly the counted bytes are taken; those that arrive during the loop stay in the ring for
    // a later notice.
    for (auto& b : bytes) b = ring.Get();
    if (m_Parser.OnDirectData(bytes.data(), bytes.size())) UpdateData(false);
    return 0;
}

void CKestruneDlg::RunService(ServiceCommand command) {
    UpdateData(true);
    // Service commands need a chosen camera, so id 0 is refused before the port is touched.
    if (m_State.m_Rs485Id == 0) {
        Refuse(kSelect485IdText, MessageStyle::Notice);
        return;
    }
    // The dialog passes itself as the way to the local port, and the callback lets the command
    // show state changes while it is still running.
    RunServiceCommand(command, m_State, *this, m_Clock, [this] { UpdateData(false); });
}

void CKestruneDlg::OnSetModel() { RunService(ServiceCommand::kSetModel); }
void CKestruneDlg::OnSetBoxModel() { RunService(ServiceCommand::kSetBoxModel); }
void CKestruneDlg::OnSetHwInfo() { RunService(ServiceCommand::kSetHwInfo); }
void CKestruneDlg::OnReadInfo() { RunService(ServiceCommand::kReadInfo); }
void CKestruneDlg::OnCommand1053() { RunService(ServiceCommand::kCommand1053); }
void CKestruneDlg::OnShading() { RunService(ServiceCommand::kShading); }
void CKestruneDlg::OnIndoor() { RunService(ServiceCommand::kIndoor); }
void CKestruneDlg::OnOutdoor() { RunService(ServiceCommand::kOutdoor); }
void CKestruneDlg::OnCameraReset() { RunService(ServiceCommand::kCameraReset); }
void CKestruneDlg::OnAf() { RunService(ServiceCommand::kAf); }
void CKestruneDlg::OnQuickAf() { RunService(ServiceCommand::kQuickAf); }
void CKestruneDlg::OnReadLocalVersion() {
    UpdateData(true);
    if (m_State.m_Rs485Id == 0) {
        Refuse(kSelect485IdText, MessageStyle::Notice);
        return;
    }
    // The version shown so far is another camera's, or an older answer: it goes whatever
    // comes of this reading.
    m_State.m_StatusText.clear();
    UpdateData(false);
    // The port's own refusals speak only for an operation under way or an empty list; this
    // button is the panel's own and always says why nothing was read.
    const bool openSpeaks = m_ComPortCombo->count() == 0 || m_State.m_Downloading ||
                            m_State.m_ReadingVersion || m_State.m_Searching;
    // The call stands on the left of the "or", so it runs whatever openSpeaks holds. openSpeaks is
    // worked out beforehand because the command may change the flags it is made of.
    if (RunServiceCommand(ServiceCommand::kReadVersion, m_State, *this, m_Clock,
                          [this] { UpdateData(false); }) ||
        openSpeaks) {
        return;
    }
    const std::string why = m_LocalPort.LastError();
    // The port's reason is added only if there is one; with an empty error the sentence ends after
    // "opened" and no colon is left hanging.
    Refuse("The serial port " + m_ComPortCombo->currentText().toStdString() +
           " could not be opened" + (why.empty() ? std::string() : ": " + why) +
           ".\nCheck the adapter and its cable, and that no other program uses the port, then "
           "try again.");
}

// --- RS485 ID and search ---

void CKestruneDlg::OnSelchangeRs485Id() {
    // The namespace is needed here and in OnSearch: a bare name would find the member function of
    // the same name and look no further.
    kes::OnSelchangeRs485Id(m_State, m_Rs485IdList->currentText().toStdString());
}

void CKestruneDlg::OnSearch() { kes::OnSearch(m_State, *m_SearchUi); }

// --- closing ---

void CKestruneDlg::reject() {
    // Every way out of the dialog is the close request.
    close();
}

void CKestruneDlg::closeEvent(QCloseEvent* event) {
    // Closing in the middle of an upgrade leaves the camera with part of an image: ask first.
    if (m_State.m_Downloading && !m_State.m_ShuttingDown && !AskToCloseDuringUpgrade()) {
        // Ignoring the event keeps the dialog open and the upgrade running.
        event->ignore();
        return;
    }
    OnClose();
    event->accept();
}

void CKestruneDlg::OnClose() {
    // The base version is named on purpose: the dialog's own reject calls close, which would lead
    // back into closeEvent. It comes first, so the window is off the screen while the logout and
    // the joins take their time.
    QDialog::reject();
    m_SerialCtrl.Logout();
    StopWorkers();
}

void CKestruneDlg::StopWorkers() {
    // The order matters. The flag, the cancelled clock and the notice to the worker window all
    // come before JoinAll, because the UI thread serves no worker while it waits there. OnClose
    // and the destructor both call this, so it has to bear being run twice.
    m_State.m_ShuttingDown = true;
    // Only the real clock can be cancelled; any other clock given to the constructor is left
    // alone.
    if (auto* real = dynamic_cast<RealClock*>(&m_Clock)) real->Cancel();
    m_WorkerWindow.BeginClosing();
    m_Workers.JoinAll();
}

void CKestruneDlg::FillDvrAddress(const std::array<uint8_t, 4>& address, uint16_t netPort) {
    // The address goes straight into its widget, as the exchange does not copy it, while the port
    // goes through m_State and reaches the screen with the pass below.
    m_DvrAddressCtrl->SetFields({address[0], address[1], address[2], address[3]});
    m_State.m_NetPortText = std::to_string(netPort);
    UpdateData(false);
}

}  // namespace kes
