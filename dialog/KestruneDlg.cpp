#include "dialog/KestruneDlg.h"

#include <algorithm>
#include <filesystem>

#include "camera/CameraSearch.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "core/ControlIds.h"
#include "core/ProfileFile.h"
#include "core/Utf8Path.h"
#include "dialog/DataExchange.h"
#include "dvr/DvrSession.h"
#include "serial/PortDiscovery.h"

namespace kes {
namespace {

// Pause after each operator command frame; Left makes two of them.
constexpr uint32_t kCommandPauseMs = 100;
// How long a camera has to answer Read Version before the status line says it has not: a
// camera answers within a few milliseconds, the DVR's link adds its own round trip.
constexpr uint32_t kVersionAnswerMs = 2000;

// The seven controls of the "Camera OSD Control" group that the OSD switch enables.
constexpr std::array<int, 7> kOsdControls = {ctl::kUp,    ctl::kDown,     ctl::kLeft, ctl::kRight,
                                             ctl::kEnter, ctl::kOsdGroup, ctl::kReset};

// Service panel controls that have no name in the shared id list.
constexpr int kModelVariantFirst = 1031;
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

constexpr char kWrongFirmwareFile[] = "Please select correct FW file.";
constexpr char kWrongLoaderFile[] = "Please select correct Loader file.";
constexpr char kFirmwareFilter[] = "Firmware Information File (*.bin)";
constexpr char kLoaderFilter[] = "Firmware Information File (*.bit)";
constexpr char kKeyChangedCaption[] = "DVR key changed";
constexpr char kNewKeyCaption[] = "New DVR";

// The settings file: the last chosen paths.
constexpr char kPathSection[] = "Fw Path";
constexpr char kFirmwareKey[] = "Main";
constexpr char kLoaderKey[] = "FPGA";

// The message map: which handler a control's notification runs.
struct CommandEntry {
    int id;
    int notification;
    void (CKestruneDlg::*handler)();
};
constexpr CommandEntry kCommands[] = {
    {ctl::kUp, kBnClicked, &CKestruneDlg::OnUp},
    {ctl::kDown, kBnClicked, &CKestruneDlg::OnDown},
    {ctl::kLeft, kBnClicked, &CKestruneDlg::OnLeft},
    {ctl::kRight, kBnClicked, &CKestruneDlg::OnRight},
    {ctl::kEnter, kBnClicked, &CKestruneDlg::OnEnter},
    {ctl::kReadVersion, kBnClicked, &CKestruneDlg::OnReadVersion},
    {ctl::kBrowseFirmware, kBnClicked, &CKestruneDlg::OnBrowseFirmware},
    {ctl::kBrowseLoader, kBnClicked, &CKestruneDlg::OnBrowseLoader},
    {ctl::kDownload, kBnClicked, &CKestruneDlg::OnDownload},
    {ctl::kReset, kBnClicked, &CKestruneDlg::OnReset},
    {ctl::kSearch, kBnClicked, &CKestruneDlg::OnSearch},
    {ctl::kConnect, kBnClicked, &CKestruneDlg::OnConnect},
    {ctl::kDisconnect, kBnClicked, &CKestruneDlg::OnDisconnect},
    {ctl::kUseFirmware, kBnClicked, &CKestruneDlg::OnFileCheck},
    {ctl::kUseLoader, kBnClicked, &CKestruneDlg::OnFileCheck},
    {ctl::kLoaderUpgrade, kBnClicked, &CKestruneDlg::OnLoaderUpgrade},
    {ctl::kOsdSwitch, kBnClicked, &CKestruneDlg::OnOsdSwitch},
    {kSetModel, kBnClicked, &CKestruneDlg::OnSetModel},
    {kSetBoxModel, kBnClicked, &CKestruneDlg::OnSetBoxModel},
    {kSetHwInfo, kBnClicked, &CKestruneDlg::OnSetHwInfo},
    {kReadInfo, kBnClicked, &CKestruneDlg::OnReadInfo},
    {kShading, kBnClicked, &CKestruneDlg::OnShading},
    {kIndoor, kBnClicked, &CKestruneDlg::OnIndoor},
    {kOutdoor, kBnClicked, &CKestruneDlg::OnOutdoor},
    {kCameraReset, kBnClicked, &CKestruneDlg::OnCameraReset},
    {kAf, kBnClicked, &CKestruneDlg::OnAf},
    {kQuickAf, kBnClicked, &CKestruneDlg::OnQuickAf},
    {kReadLocalVersion, kBnClicked, &CKestruneDlg::OnReadLocalVersion},
    {ctl::kRs485IdList, kCbnSelChange, &CKestruneDlg::OnSelchangeRs485Id},
    {ctl::kDvrPortList, kCbnSelChange, &CKestruneDlg::OnSelchangeDvrPort},
};

// The connect worker's clock during an attempt whose key was refused: its pauses end at once,
// so that the attempt ends on the refusal instead of waiting out the login's looks.
class EndsOnKeyRefusal final : public Clock {
  public:
    EndsOnKeyRefusal(Clock& clock, const std::atomic<bool>& refused)
        : clock_(clock), refused_(refused) {}
    void SleepMs(uint32_t ms) override {
        if (refused_.load()) return;
        clock_.SleepUntil([this] { return refused_.load(); }, ms);
    }
    bool SleepUntil(const std::function<bool()>& done, uint32_t ms) override {
        const bool ended = clock_.SleepUntil([&] { return refused_.load() || done(); }, ms);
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
        if (!refused_.load()) window_.ShowMessage(text);
    }

  private:
    WorkerWindow& window_;
    const std::atomic<bool>& refused_;
};

// A remembered path is offered again only while its file is there: a folder that has gone
// (a demo's, a USB stick's) would otherwise stand in the field as if it could be sent. The
// settings file keeps it; the next choice replaces it.
bool StillThere(const std::string& path) {
    if (path.empty()) return false;
    std::error_code ec;
    return std::filesystem::is_regular_file(Utf8Path(path), ec);
}

// A camera that said nothing to the Read Version after the port opened.
std::string SilentCameraText(int id) {
    return "No answer from camera " + std::to_string(id) +
           " to Read Version. Check the RS485 ID and the camera's power and cable.";
}

}  // namespace

// What a worker asks of the window: each call is sent to the window's thread and waits there,
// as WM_UPDATE_CONTROLS is; once the window closes, calls return at once and do nothing.
class CKestruneDlg::DialogWorkerWindow final : public WorkerWindow {
  public:
    explicit DialogWorkerWindow(CKestruneDlg& dlg) : d_(dlg) {}
    void UpdateControls(bool save) override {
        Send([this, save] { d_.OnUpdateControls(save ? 1 : 0, 0); });
    }
    void RunOnUi(const std::function<void()>& fn) override { Send(fn); }
    void EnableControl(int id, bool enable) override {
        Send([this, id, enable] { d_.Wnd().Enable(id, enable); });
    }
    void SetProgress(int percent) override {
        Send([this, percent] { d_.Wnd().SetProgress(ctl::kProgress, percent); });
    }
    void ShowMessage(const std::string& text) override {
        Send([this, &text] { d_.ShowMessageBox(text, MessageStyle::Worker); });
    }

  private:
    void Send(const std::function<void()>& fn) {
        if (d_.m_Wnd) d_.m_Wnd->SendToWindow(fn);
    }
    CKestruneDlg& d_;
};

// What the search needs of the dialog, on the window's thread.
class CKestruneDlg::SearchUiAdapter final : public SearchUi {
  public:
    explicit SearchUiAdapter(CKestruneDlg& dlg) : d_(dlg) {}
    void UpdateControls(bool save) override { d_.UpdateData(save); }
    void ResetIdList() override { d_.Wnd().ResetList(ctl::kRs485IdList); }
    void AddId(const std::string& text) override { d_.Wnd().AddListItem(ctl::kRs485IdList, text); }
    void SelectId(int index) override { d_.Wnd().SetListSelection(ctl::kRs485IdList, index); }
    std::string SelectedIdText() override { return d_.Wnd().GetText(ctl::kRs485IdList); }
    void EnableSearchButton(bool enable) override { d_.Wnd().Enable(ctl::kSearch, enable); }
    void StartSearchThread() override {
        d_.m_Workers.Start([this] { SearchThread(d_.m_State, *this, *d_.m_WorkerWindow); });
    }

  private:
    CKestruneDlg& d_;
};

// What the local port's reader thread asks of the window: both calls are posted to the
// window's thread and dropped with the window.
class CKestruneDlg::SerialEventsAdapter final : public SerialPortEvents {
  public:
    explicit SerialEventsAdapter(CKestruneDlg& dlg) : d_(dlg) {}
    void PostSerialReceived(uint16_t portId) override {
        CKestruneDlg* dlg = &d_;
        if (d_.m_Wnd) d_.m_Wnd->PostToWindow([dlg, portId] { dlg->OnSerialReceived(portId, 0); });
    }
    void ShowQueueFull(std::function<void()> dismissed) override {
        CKestruneDlg* dlg = &d_;
        if (!d_.m_Wnd) return;
        d_.m_Wnd->PostToWindow([dlg, dismissed = std::move(dismissed)] {
            dlg->ShowMessageBox(kQueueFullText, MessageStyle::Worker);
            dismissed();
        });
    }

  private:
    CKestruneDlg& d_;
};

CKestruneDlg::CKestruneDlg(SerialPortCtrl& serialCtrl, Clock& clock, const AppSettings& settings,
                           std::string iniPath, DirectLinkOptions direct, std::string programPath)
    : m_SerialCtrl(serialCtrl),
      m_Clock(clock),
      m_DefaultPassword(settings.defaultDvrPassword),
      m_IniPathOverride(std::move(iniPath)),
      m_ProgramPath(std::move(programPath)),
      m_Parser(m_State),
      m_WorkerWindow(std::make_unique<DialogWorkerWindow>(*this)),
      m_SearchUi(std::make_unique<SearchUiAdapter>(*this)),
      m_Direct(std::move(direct)),
      m_SerialEvents(std::make_unique<SerialEventsAdapter>(*this)),
      m_LocalPort(m_SerialEvents.get()) {
    m_LocalPort.SetBusOptions(settings.localBus);
    m_RadioGroups = ui::RadioGroupsOf(Template());
}

CKestruneDlg::~CKestruneDlg() { OnDestroy(); }

WorkerWindow& CKestruneDlg::Window() { return *m_WorkerWindow; }

void CKestruneDlg::OnDestroy() {
    if (m_Destroyed) return;
    m_Destroyed = true;
    m_SerialCtrl.SetEventSink(nullptr);
    StopWorkers();
    m_LocalPort.Close();
    m_Wnd = nullptr;
}

const ui::DialogTemplate& CKestruneDlg::Template() const {
    return m_Direct.servicePanel ? ui::ServiceDialogTemplate() : ui::MainDialogTemplate();
}

bool CKestruneDlg::OnCommand(int id, int notification) {
    for (const CommandEntry& entry : kCommands) {
        if (entry.id == id && entry.notification == notification) {
            (this->*entry.handler)();
            return true;
        }
    }
    return false;
}

bool CKestruneDlg::OnInitDialog(DialogWindow& window) {
    m_Wnd = &window;
    // The template's initial list items, then a first pass with the construction values.
    for (const char* item : ui::DvrPortListItems()) Wnd().AddListItem(ctl::kDvrPortList, item);
    Wnd().SetListSelection(ctl::kDvrPortList, -1);
    UpdateData(false);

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
    Wnd().SetListSelection(ctl::kComPortList, 0);

    s.m_SearchFirst = 1;
    s.m_SearchLast = 5;
    s.m_BlindMode = 0;
    s.m_CocMode = 0;

    s.m_IniPath = m_IniPathOverride.empty() ? SettingsFilePath(m_ProgramPath) : m_IniPathOverride;
    const std::string firmware =
        GetPrivateProfileString(kPathSection, kFirmwareKey, "", s.m_IniPath);
    if (StillThere(firmware)) {
        s.m_FirmwarePath = firmware;
        Wnd().Enable(ctl::kUseFirmware, true);
    }
    const std::string loader = GetPrivateProfileString(kPathSection, kLoaderKey, "", s.m_IniPath);
    if (StillThere(loader)) {
        s.m_LoaderPath = loader;
        Wnd().Enable(ctl::kUseLoader, true);
    }

    for (int id : kOsdControls) Wnd().Enable(id, false);
    Wnd().Show(ctl::kLoaderUpgrade, true);
    Wnd().Show(ctl::kHiddenCheck, false);

    RefillIdList(IdListFor("COM1").items);

    s.m_Rs485Id = 1;
    Wnd().SetListSelection(ctl::kDvrPortList, 1);
    s.m_LocalBaud = 19200;

    s.m_UserId = "admin";
    s.m_Password = m_DefaultPassword;
    s.m_ConnectionStatus = "Disconnect";
    s.m_IdListLabel = "RS485ID";
    s.m_LoaderUpgrade = 0;
    UpdateData(false);

    m_SerialCtrl.SetEventSink(this);
    return true;
}

bool CKestruneDlg::UpdateData(bool save) {
    if (!m_Wnd) return false;
    DataExchange dx(Wnd(), save, [this](const std::string& message) {
        ShowMessageBox(message, MessageStyle::Exchange);
    });
    return DoDataExchange(dx);
}

long CKestruneDlg::OnUpdateControls(uintptr_t wParam, intptr_t /*lParam*/) {
    UpdateData(wParam != 0);
    return 0;
}

bool CKestruneDlg::DoDataExchange(DataExchange& dx) {
    SessionState& s = m_State;
    const auto radios = [this](int firstId) -> const std::vector<int>& {
        return m_RadioGroups.at(firstId);
    };
    dx.Text(ctl::kStatusLine, s.m_StatusText);
    dx.Text(ctl::kFirmwarePath, s.m_FirmwarePath);
    dx.Text(ctl::kLoaderPath, s.m_LoaderPath);
    dx.Check(ctl::kUseFirmware, s.m_UseFirmware);
    dx.Check(ctl::kUseLoader, s.m_UseLoader);
    dx.Text(ctl::kFileIndex, s.m_FileIndexText);
    dx.Text(ctl::kFileTotal, s.m_FileTotalText);
    if (!dx.Byte(ctl::kSearchFirst, s.m_SearchFirst, 1, 255)) return false;
    if (!dx.Byte(ctl::kSearchLast, s.m_SearchLast, 1, 255)) return false;
    dx.Radio(radios(kModelVariantFirst), s.m_ModelVariantSel);
    dx.Radio(radios(kBoxVariantFirst), s.m_BoxVariantSel);
    dx.Radio(radios(ctl::kRev1), s.m_ModelRev);
    if (!dx.Byte(kHwVersion, s.m_HwVersion, 0, 100)) return false;
    if (!dx.Byte(kLensVersion, s.m_LensVersion, 0, 15)) return false;
    dx.Text(ctl::kInfoText, s.m_InfoText);
    if (!dx.Byte(kEtcVersion, s.m_EtcVersion, 0, 15)) return false;
    dx.Text(ctl::kModelText, s.m_ModelText);
    // The DVR link control is handed to the constructor: nothing to bind.
    dx.ListText(ctl::kDvrPortList, s.m_DvrPortChoice);
    dx.Text(ctl::kUserId, s.m_UserId);
    dx.Text(ctl::kPassword, s.m_Password);
    dx.Text(ctl::kConnectionStatus, s.m_ConnectionStatus);
    dx.Text(ctl::kIdListLabel, s.m_IdListLabel);
    dx.Text(ctl::kNetPort, s.m_NetPortText);
    return true;
}

void CKestruneDlg::OnSysCommand(unsigned id) {
    if ((id & 0xFFF0) == kIdmAboutBox) {
        RunAboutBox();
    } else if ((id & 0xFFF0) == kScClose) {
        Wnd().RequestClose();
    }
}

// --- message boxes and the file choice ---

void CKestruneDlg::ShowMessageBox(const std::string& text, MessageStyle style) {
    if (!m_Wnd) return;  // the window is gone: nobody would see it
    switch (style) {
        case MessageStyle::Refusal:
            Wnd().RunMessageBox(text, {}, mb::kOk | mb::kIconInformation);
            break;
        case MessageStyle::Notice:
            Wnd().RunMessageBox(text, {}, mb::kOk);
            break;
        case MessageStyle::Exchange:
            Wnd().RunMessageBox(text, {}, mb::kOk | mb::kIconWarning);
            break;
        case MessageStyle::Worker:
            Wnd().RunMessageBox(text, kDefaultMessageCaption, mb::kOk);
            break;
        case MessageStyle::KeyChanged:
            Wnd().RunMessageBox(text, kKeyChangedCaption, mb::kOk | mb::kIconWarning);
            break;
    }
}

std::optional<std::string> CKestruneDlg::ChooseOpenFile(const std::string& filter) {
    return Wnd().ChooseOpenFile(filter);
}

void CKestruneDlg::RunAboutBox() { Wnd().RunAboutBox(); }

bool CKestruneDlg::AskToCloseDuringUpgrade() {
    return Wnd().RunMessageBox(kCloseDuringUpgradeText, {},
                               mb::kYesNo | mb::kIconWarning | mb::kDefButton2) == kIdYes;
}

void CKestruneDlg::Refuse(const std::string& text, MessageStyle style) {
    ShowMessageBox(text, style);
}

bool CKestruneDlg::ConfirmDvrKey(const DvrKeyQuestion& question) {
    if (question.Changed()) {
        // The link refuses the key and ends the login: the connect worker stops waiting for it
        // at once, and this warning is the attempt's only message.
        m_KeyRefused = true;
        m_Clock.Wake();
        ShowMessageBox(ChangedKeyText(question), MessageStyle::KeyChanged);
        return false;
    }
    if (!m_Wnd) return false;  // the window is gone: nobody to ask
    return Wnd().RunMessageBox(NewKeyText(question), kNewKeyCaption,
                               mb::kYesNo | mb::kIconQuestion | mb::kDefButton2) == kIdYes;
}

// --- keyboard filter ---

KeyResult CKestruneDlg::PreTranslateMessage(const KeyMessage& key) {
    // A key held with Alt (and not Ctrl, which makes AltGr) is a system key: it goes straight
    // to the normal handling.
    if (key.alt && !key.ctrl) return KeyResult::Default;
    switch (key.key) {
        case vk::kReturn:
            // Enter never ends the dialog: it is the OSD's enter key, whatever has the focus.
            OnEnter();
            return KeyResult::Consumed;
        case vk::kEscape:
            return KeyResult::Consumed;
        default:
            break;
    }
    if (Wnd().GetCheck(ctl::kOsdSwitch) != kChecked) return KeyResult::Default;
    switch (key.key) {
        case vk::kLeft:
            OnLeft();
            break;
        case vk::kUp:
            OnUp();
            break;
        case vk::kRight:
            OnRight();
            break;
        case vk::kDown:
            OnDown();
            break;
        default:
            return KeyResult::Default;
    }
    // The key then does its normal work too (the list moves on, the caret moves).
    return KeyResult::CommandThenDefault;
}

// --- operator commands ---

void CKestruneDlg::SendOperatorCommand(const cmd::Bytes& bytes, int pauses, bool checkId) {
    UpdateData(true);
    const uint8_t id = m_State.m_Rs485Id;
    if (checkId && id == 0) {
        Refuse(kSelect485IdText, MessageStyle::Notice);
        return;
    }
    SendDvrFrame(m_SerialCtrl, BuildCommandFrame(id, bytes));
    for (int i = 0; i < pauses; ++i) m_Clock.SleepMs(kCommandPauseMs);
}

void CKestruneDlg::OnUp() { SendOperatorCommand(cmd::kUp, 1, true); }
void CKestruneDlg::OnDown() { SendOperatorCommand(cmd::kDown, 1, true); }
void CKestruneDlg::OnLeft() { SendOperatorCommand(cmd::kLeft, 2, true); }
void CKestruneDlg::OnRight() { SendOperatorCommand(cmd::kRight, 1, true); }
void CKestruneDlg::OnEnter() { SendOperatorCommand(cmd::kEnter, 1, true); }
void CKestruneDlg::OnReset() { SendOperatorCommand(cmd::kReset, 1, false); }

bool CKestruneDlg::StartVersionReading() {
    UpdateData(true);
    if (m_State.m_Rs485Id == 0) {
        Refuse(kSelect485IdText, MessageStyle::Notice);
        return false;
    }
    // The version shown so far is another camera's, or an older answer: the line stays blank
    // until this camera answers, whatever comes of the reading.
    m_State.m_StatusText.clear();
    UpdateData(false);
    return true;
}

void CKestruneDlg::OnReadVersion() {
    if (!StartVersionReading()) return;
    // What came unasked since the last text is no part of this one's.
    m_Parser.BeginVersionReading();
    m_State.m_ReadingVersion = 1;
    SendDvrFrame(m_SerialCtrl, BuildCommandFrame(m_State.m_Rs485Id, cmd::kReadVersion));
    m_Clock.SleepMs(kCommandPauseMs);
    // A blank status line would be all a silent camera gets: a worker gives it a word once
    // the answer's time is over. Only over an open port: else the connection line says why.
    if (m_State.m_DvrStatus != dvrstatus::kSerialPortOpened) return;
    const uint32_t ask = ++m_VersionAsks;
    m_Workers.Start([this, ask] {
        m_Clock.SleepUntil(
            [this, ask] {
                return m_State.m_ReadingVersion == 0 || m_State.m_ShuttingDown ||
                       m_VersionAsks != ask;
            },
            kVersionAnswerMs);
        m_WorkerWindow->RunOnUi([this, ask] {
            if (m_VersionAsks == ask) NoteSilentCamera();
        });
    });
}

void CKestruneDlg::NoteSilentCamera() {
    // A late answer still replaces the word; an answer, a download or another text keeps it
    // away, and so does a link that is no longer open (the connection line says that).
    if (m_State.m_ReadingVersion == 0 || m_State.m_CocMode != 0 || !m_State.m_StatusText.empty() ||
        m_State.m_Downloading != 0 || m_State.m_DvrStatus != dvrstatus::kSerialPortOpened) {
        return;
    }
    m_State.m_StatusText = SilentCameraText(m_State.m_Rs485Id);
    UpdateData(false);
}

// --- operator options ---

void CKestruneDlg::OnLoaderUpgrade() {
    UpdateData(true);
    m_State.m_LoaderUpgrade = Wnd().GetCheck(ctl::kLoaderUpgrade) == kChecked ? 1 : 0;
}

void CKestruneDlg::OnOsdSwitch() {
    // The caption names what the next click does.
    const bool on = Wnd().GetCheck(ctl::kOsdSwitch) == kChecked;
    Wnd().SetText(ctl::kOsdSwitch, on ? "OFF" : "ON");
    for (int id : kOsdControls) Wnd().Enable(id, on);
}

// --- file choice ---

bool CKestruneDlg::PathFitsSettings(const std::string& path) {
    if (path.find_first_of("\r\n") == std::string::npos) return true;
    Refuse(
        "The path of the chosen file has a line break in it, which the settings file cannot "
        "keep. Rename the file or its folder and choose it again.");
    return false;
}

void CKestruneDlg::RememberPath(const char* key, const std::string& path) {
    ProfileWriteProblem problem;
    if (WritePrivateProfileString(kPathSection, key, path, m_State.m_IniPath, &problem)) return;
    // A settings file that cannot be written only loses the path for the next start; one that
    // exists and cannot be read is kept as it is, and the user hears why.
    if (problem.kind == ProfileWriteProblem::Kind::kUnreadable) {
        Refuse("The chosen path will not be remembered: " + problem.text +
               ". Check the file's permissions.");
    }
}

void CKestruneDlg::OnBrowseFirmware() {
    const std::optional<std::string> chosen = ChooseOpenFile(kFirmwareFilter);
    if (!chosen) return;
    const std::string& path = *chosen;
    const bool loaderMark = HasLoaderMark(FileNameOf(path));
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
    Wnd().Enable(ctl::kUseFirmware, true);
    UpdateData(false);
}

void CKestruneDlg::OnBrowseLoader() {
    const std::optional<std::string> chosen = ChooseOpenFile(kLoaderFilter);
    if (!chosen) return;
    if (!PathFitsSettings(*chosen)) return;
    m_State.m_LoaderPath = *chosen;
    RememberPath(kLoaderKey, m_State.m_LoaderPath);
    Wnd().Enable(ctl::kUseLoader, true);
    UpdateData(false);
}

void CKestruneDlg::OnFileCheck() {
    UpdateData(true);
    const int32_t useFirmware = m_State.m_UseFirmware;
    const int32_t useLoader = m_State.m_UseLoader;
    Wnd().Enable(ctl::kDownload, useFirmware == 1 || useLoader == 1);
    m_State.m_FileTotalText = std::to_string(useFirmware + useLoader);
    UpdateData(false);
}

// --- download ---

void CKestruneDlg::OnDownload() {
    UpdateData(true);
    UpdateData(false);
    const FileCheckResult check = CheckFirmwareFiles(FileCheckInputFrom(m_State));
    if (!check.accepted) {
        if (check.refreshBeforeRefusal) UpdateData(false);
        Refuse(check.refusal);
        return;
    }
    if (const auto refusal = CheckImageSizes(m_State.m_UseFirmware != 0, m_State.m_FirmwarePath,
                                             m_State.m_UseLoader != 0, m_State.m_LoaderPath)) {
        Refuse(*refusal);
        return;
    }
    ApplyFileCheck(m_State, check);

    Wnd().SetProgress(ctl::kProgress, 0);
    BeginDownload(m_State);
    for (int id : kDownloadLockedControls) Wnd().Enable(id, false);
    m_PortFailure.reset();
    m_Workers.Start([this] {
        const DownloadReport report =
            DownloadThread(m_State, m_SerialCtrl, m_Clock, *m_WorkerWindow);
        if (report.linkLost)
            m_WorkerWindow->RunOnUi([this, report] { SayWhyUpgradeStopped(report); });
    });
    UpdateData(false);
}

// The fixed "Fail to firmware upgrading!" alone leaves the operator guessing whether the DVR,
// its port or the camera went: the cause follows it, worded as kestrune-cli words it.
void CKestruneDlg::SayWhyUpgradeStopped(const DownloadReport& report) {
    if (m_State.m_Downloading || m_State.m_StatusText != kUpgradeFailedText) return;
    const std::string where = report.blocks == 0
                                  ? std::string("before the image was sent")
                                  : "after block " + std::to_string(report.blocksSent) + " of " +
                                        std::to_string(report.blocks);
    std::string why;
    if (!m_PortFailure) {
        why = "The DVR connection was lost " + where + ". Check the network and the DVR, then " +
              "upgrade again.";
    } else {
        const std::string port = m_State.m_CocMode
                                     ? "CH" + std::to_string(m_State.m_SerialPortNo - 10)
                                     : m_State.m_DvrPortChoice;
        why = "The DVR's port " + port + " failed " + where +
              (m_PortFailure->cause.empty() ? std::string(" (the DVR reports no cause)")
                                            : " (the DVR says: " + m_PortFailure->cause + ")") +
              ". Check the device behind that port on the DVR's side (the adapter and its cable, "
              "or the device server), then upgrade again.";
    }
    m_State.m_StatusText = std::string(kUpgradeFailedText) + " " + why;
    UpdateData(false);
}

// --- DVR session ---

void CKestruneDlg::OnConnect() {
    UpdateData(true);
    ConnectInputs in;
    in.userId = m_State.m_UserId;
    in.password = m_State.m_Password;
    in.portChoice = m_State.m_DvrPortChoice;
    in.selectedIdText = Wnd().GetText(ctl::kRs485IdList);
    in.ipFields = Wnd().GetAddress(ctl::kDvrAddress);
    in.netPortText = m_State.m_NetPortText;

    switch (PrepareConnect(m_State, in)) {
        case ConnectCheck::FocusUserId:
            Wnd().SetFocus(ctl::kUserId);
            UpdateData(false);
            return;
        case ConnectCheck::FocusPassword:
            Wnd().SetFocus(ctl::kPassword);
            UpdateData(false);
            return;
        case ConnectCheck::FocusAddress:
            Wnd().ClearAddress(ctl::kDvrAddress);
            Wnd().SetFocus(ctl::kDvrAddress);
            UpdateData(false);
            return;
        case ConnectCheck::BadPort:
            return;
        case ConnectCheck::Ready:
            break;
    }
    std::string problem;
    std::unique_ptr<SerialSettings> settings = MakeSerialSettings(m_State, m_SerialCtrl, &problem);
    if (!settings) {
        Refuse(problem);
        return;
    }
    // A second Connect while a first one waits starts a second worker, as the buttons allow.
    auto handed = std::make_shared<std::unique_ptr<SerialSettings>>(std::move(settings));
    m_KeyRefused = false;
    m_Workers.Start([this, handed] {
        EndsOnKeyRefusal clock(m_Clock, m_KeyRefused);
        QuietAfterKeyRefusal window(*m_WorkerWindow, m_KeyRefused);
        if (ConnectThread(m_State, m_SerialCtrl, clock, window, std::move(*handed), &m_PortWait) !=
            1) {
            return;
        }
        // The opening's Read Version has had its pause: an empty status line would say nothing
        // of a camera that did not answer.
        m_WorkerWindow->RunOnUi([this] { NoteSilentCamera(); });
    });
}

void CKestruneDlg::OnDisconnect() {
    Disconnect(m_State, m_SerialCtrl);
    for (int id : kConnectionInputs) Wnd().Enable(id, true);
}

void CKestruneDlg::OnDvrStatus(int32_t code) {
    ApplyDvrStatus(m_State, code);
    // The port is open for the operator's next click from the moment the line says so, not
    // only once the connect worker's next look (up to a second later) has seen it.
    if (code == dvrstatus::kSerialPortOpened) TakePortOpened(m_PortWait, m_State, m_SerialCtrl);
    UpdateData(false);
}

void CKestruneDlg::OnDvrError(uint32_t code) {
    const DvrErrorDetail detail = m_SerialCtrl.LastErrorDetail();
    if (code == dvrerror::kDeviceTxNotEnded || code == dvrerror::kDeviceRxNotEnded) {
        m_PortFailure = detail;
        if (m_PortFailure->code != code) m_PortFailure->cause.clear();
    }
    ApplyDvrError(m_State, code);
    // The table's code word ("#ERR_DEV_NOTOPENED", "#content error") tells the operator
    // little: what it means, or the DVR's own words for it, follows.
    if (const std::string cause = DvrErrorCause(code, detail); !cause.empty()) {
        m_State.m_ConnectionStatus += ": " + cause;
    }
    UpdateData(false);
}

void CKestruneDlg::OnDvrData(const uint8_t* data, uint32_t length) {
    if (m_Parser.OnDvrData(data, length)) UpdateData(false);
}

void CKestruneDlg::RefillIdList(const std::vector<std::string>& items) {
    Wnd().ResetList(ctl::kRs485IdList);
    for (const auto& item : items) Wnd().AddListItem(ctl::kRs485IdList, item);
    Wnd().SetListSelection(ctl::kRs485IdList, 0);
}

void CKestruneDlg::OnSelchangeDvrPort() {
    UpdateData(true);
    const IdList list = IdListFor(m_State.m_DvrPortChoice);
    m_State.m_IdListLabel = list.label;
    RefillIdList(list.items);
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
        const size_t at = SortedInsertPosition(listed, name);
        listed.insert(listed.begin() + static_cast<std::ptrdiff_t>(at), name);
        Wnd().InsertListItem(ctl::kComPortList, static_cast<int>(at), name);
    }
}

void CKestruneDlg::OpenLocalPort() {
    if (Wnd().ListCount(ctl::kComPortList) == 0) {
        Refuse(kNoPortsText, MessageStyle::Notice);
        return;
    }
    const std::string name = Wnd().GetText(ctl::kComPortList);
    if (m_LocalPort.Open(name, static_cast<uint32_t>(m_State.m_LocalBaud.load()), 0)) {
        Wnd().Enable(ctl::kComPortList, false);
        m_State.m_LocalPortOpen = 1;
        return;
    }
    m_State.m_LocalPortOpen = 0;
    if (m_State.m_Downloading || m_State.m_ReadingVersion || m_State.m_Searching) {
        Refuse(kFailOpenComPortText, MessageStyle::Notice);
    }
}

void CKestruneDlg::CloseLocalPort() {
    if (m_State.m_LocalPortOpen == 0) return;
    m_LocalPort.Close();
    Wnd().Enable(ctl::kComPortList, true);
    m_State.m_LocalPortOpen = 0;
    if (m_LocalPort.LineLost()) {
        // An adapter pulled out while a command ran: nothing else would tell.
        Refuse(m_LocalPort.LastError() + ".\nCheck the adapter and its cable, then try again.");
    } else if (const auto clash = m_LocalPort.Collision()) {
        // What the camera said then was not read: the command's result is not to be trusted.
        Refuse(EchoClashText(m_LocalPort.PortName(), *clash) + ".");
    }
}

bool CKestruneDlg::SendLocalFrame(const CommandFrame& frame) {
    if (m_State.m_LocalPortOpen == 0) return false;
    std::array<uint8_t, 7> bytes = frame;
    (void)m_LocalPort.Write(bytes.data(), bytes.size());
    return true;
}

long CKestruneDlg::OnSerialReceived(uintptr_t /*wParam*/, intptr_t /*lParam*/) {
    CByteQueue& ring = m_LocalPort.m_QueueRead;
    const int32_t count = ring.GetCount();
    if (count == 0) return 0;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (auto& b : bytes) b = ring.Get();
    if (m_Parser.OnDirectData(bytes.data(), bytes.size())) UpdateData(false);
    return 0;
}

void CKestruneDlg::RunService(ServiceCommand command) {
    UpdateData(true);
    if (m_State.m_Rs485Id == 0) {
        Refuse(kSelect485IdText, MessageStyle::Notice);
        return;
    }
    // The model label shows what the camera answers to this Set, not a model from before it.
    if (command == ServiceCommand::kSetModel || command == ServiceCommand::kSetBoxModel) {
        m_State.m_ModelText.clear();
        UpdateData(false);
    }
    const bool openSpeaks = LocalPortOpenSpeaks();
    if (RunServiceCommand(command, m_State, *this, m_Clock, [this] { UpdateData(false); }) ||
        openSpeaks) {
        return;
    }
    SayLocalPortNotOpened();
}

bool CKestruneDlg::LocalPortOpenSpeaks() {
    // The port's own refusals speak only for an operation under way or an empty list.
    return Wnd().ListCount(ctl::kComPortList) == 0 || m_State.m_Downloading ||
           m_State.m_ReadingVersion || m_State.m_Searching;
}

// The panel's buttons always say why nothing was sent: without it a pulled adapter looks like
// a camera that took the command.
void CKestruneDlg::SayLocalPortNotOpened() {
    const std::string why = m_LocalPort.LastError();
    Refuse("The serial port " + Wnd().GetText(ctl::kComPortList) + " could not be opened" +
           (why.empty() ? std::string() : ": " + why) +
           ".\nCheck the adapter and its cable, and that no other program uses the port, then "
           "try again.");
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
    if (!StartVersionReading()) return;
    const bool openSpeaks = LocalPortOpenSpeaks();
    if (RunServiceCommand(ServiceCommand::kReadVersion, m_State, *this, m_Clock,
                          [this] { UpdateData(false); }) ||
        openSpeaks) {
        return;
    }
    SayLocalPortNotOpened();
}

// --- RS485 ID and search ---

void CKestruneDlg::OnSelchangeRs485Id() {
    kes::OnSelchangeRs485Id(m_State, Wnd().GetText(ctl::kRs485IdList));
}

void CKestruneDlg::OnSearch() { kes::OnSearch(m_State, *m_SearchUi); }

// --- closing ---

bool CKestruneDlg::OnCloseRequest() {
    // Closing in the middle of an upgrade leaves the camera with part of an image: ask first.
    if (m_State.m_Downloading && !m_State.m_ShuttingDown && !AskToCloseDuringUpgrade()) {
        return false;
    }
    OnClose();
    return true;
}

void CKestruneDlg::OnEndSession() { OnClose(); }

void CKestruneDlg::OnClose() {
    Wnd().EndDialog(kIdCancel);
    m_SerialCtrl.Logout();
    StopWorkers();
}

void CKestruneDlg::StopWorkers() {
    m_State.m_ShuttingDown = true;
    if (auto* real = dynamic_cast<RealClock*>(&m_Clock)) real->Cancel();
    if (m_Wnd) m_Wnd->BeginClosing();
    m_Workers.JoinAll();
}

void CKestruneDlg::FillDvrAddress(const std::array<uint8_t, 4>& address, uint16_t netPort) {
    Wnd().SetAddress(ctl::kDvrAddress, {address[0], address[1], address[2], address[3]});
    m_State.m_NetPortText = std::to_string(netPort);
    UpdateData(false);
}

}  // namespace kes
