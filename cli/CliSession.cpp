#include "cli/CliSession.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "camera/CommandFrame.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "dvr/DvrSession.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"

namespace kes::cli {
namespace {

// How long a camera may take to answer Read Version: a look every 100 ms, 20 looks.
constexpr uint32_t kVersionPollMs = 100;
constexpr int kVersionLooks = 20;

bool IsCompleteText(const std::string& status) {
    return status == kUpgradeCompleteText || status == kTransferCompleteText;
}

std::string OneLine(std::string text) {
    for (auto& c : text)
        if (c == '\n') c = ' ';
    return text;
}

const char* CameraTypeName(uint8_t type) {
    switch (type) {
        case 1:
            return "1 (B)";
        case 2:
            return "2 (M)";
        case 3:
            return "3 (D)";
        case 4:
            return "4 (S)";
        default:
            return "unknown";
    }
}

// The connect worker's clock: its pauses end at once when the DVR has refused the login, so that
// the program ends on the refusal instead of waiting out the login's looks.
class UntilRefused final : public Clock {
  public:
    UntilRefused(Clock& inner, const std::atomic<bool>& refused)
        : inner_(inner), refused_(refused) {}
    void SleepMs(uint32_t ms) override {
        if (!refused_.load()) inner_.SleepUntil([this] { return refused_.load(); }, ms);
    }
    uint64_t NowMs() override { return inner_.NowMs(); }
    bool SleepUntil(const std::function<bool()>& done, uint32_t ms) override {
        return inner_.SleepUntil([&] { return refused_.load() || done(); }, ms) && done();
    }
    void Wake() override { inner_.Wake(); }

  private:
    Clock& inner_;
    const std::atomic<bool>& refused_;
};

}  // namespace

std::string PrecheckFiles(const UpgradeOptions& upgrade) {
    for (const std::string* path : {&upgrade.firmware, &upgrade.loader}) {
        if (path->empty()) continue;
        std::ifstream in(*path, std::ios::binary);
        if (!in) {
            return "Cannot read '" + *path + "': " + std::strerror(errno) +
                   ". Check the path and the file's permissions.";
        }
    }
    if (!upgrade.firmware.empty()) {
        const bool marked = HasLoaderMark(FileNameOf(upgrade.firmware));
        if (!upgrade.loaderUpgrade && marked)
            return "Please select correct FW file. (The name marks a loader image; add "
                   "--loader-upgrade to write it as a loader.)";
        if (upgrade.loaderUpgrade && !marked)
            return "Please select correct Loader file. (With --loader-upgrade the name must "
                   "have a capital L as its 8th, 9th or 10th character.)";
    }
    return {};
}

CliSession::CliSession(EventLoop& loop, SerialPortCtrl& ctrl, Clock& clock, SessionState& state,
                       CliWindow& window, std::FILE* err)
    : loop_(loop),
      ctrl_(ctrl),
      clock_(clock),
      state_(state),
      window_(window),
      err_(err),
      parser_(state) {
    ctrl_.SetEventSink(this);
}

CliSession::~CliSession() { ctrl_.SetEventSink(nullptr); }

// Events arrive on the loop thread, like the dialog's on its UI thread.
void CliSession::StatusChanged(int32_t code) { ApplyDvrStatus(state_, code); }
void CliSession::ErrorOccurred(uint32_t code) {
    if (code == link::content::kLoginRefused && !state_.m_DvrConnected.load()) {
        loginRefused_ = true;
        clock_.Wake();
    }
    ApplyDvrError(state_, code);
}
void CliSession::DataReceived(const uint8_t* data, uint32_t length) {
    if (parser_.OnDvrData(data, length)) window_.UpdateControls(false);
}

void CliSession::Error(const std::string& text) {
    std::fprintf(err_, "kestrune-cli: %s\n", OneLine(text).c_str());
    std::fflush(err_);
}

std::string CliSession::StatusText() {
    std::string text;
    loop_.Invoke([&] { text = state_.m_StatusText; });
    return text;
}

int CliSession::Connect(ConnectOptions& o) {
    ConnectInputs in;
    in.userId = o.user;
    in.password = o.password;
    in.portChoice = o.dvrPort;
    in.selectedIdText =
        o.dvrPort == "CoC" ? "CH" + std::to_string(o.channel) : std::to_string(o.ids.front());
    in.netPortText = std::to_string(o.netPort);
    // The DVR address is a name or an address here; the session takes it as it is.
    in.ipFields = {uint8_t{0}, uint8_t{0}, uint8_t{0}, uint8_t{0}};

    ConnectCheck check = ConnectCheck::Ready;
    std::unique_ptr<SerialSettings> settings;
    std::string settingsError;
    loop_.Invoke([&] {
        state_.m_Rs485Id = static_cast<uint8_t>(o.ids.front());
        state_.m_ModelRev = o.rev == 1 ? 0 : 1;
        check = PrepareConnect(state_, in);
        scram::Wipe(in.password);  // the session holds it now
        state_.m_DvrAddress = o.host;
        if (check == ConnectCheck::Ready)
            settings = MakeSerialSettings(state_, ctrl_, &settingsError);
    });
    if (check != ConnectCheck::Ready) {
        Error("The connection options are incomplete: give --user, a password and --dvr-port.");
        return kExitUsage;
    }
    if (!settings) {
        Error(settingsError);
        return kExitNoConnection;
    }

    loginRefused_ = false;
    UntilRefused clock(clock_, loginRefused_);
    const int opened = ConnectThread(state_, ctrl_, clock, window_, std::move(settings));
    // The control has taken its copy: the password is needed no more.
    scram::Wipe(o.password);
    loop_.Invoke([&] { scram::Wipe(state_.m_DvrPassword); });
    std::string linkText;
    loop_.Invoke([&] { linkText = state_.m_ConnectionStatus; });
    const auto messages = window_.TakeMessages();
    if (Interrupted()) return kExitInterrupted;
    if (opened) return kExitOk;
    const std::string why = linkText.empty() ? "" : " (" + linkText + ")";
    if (loginRefused_.load()) {
        Error("login refused: wrong user or password. Check --user and the password.");
        return kExitNoConnection;
    }
    if (!state_.m_DvrConnected.load()) {
        Error(std::string(kFailConnectText) + why + ". Check the address and port (--dvr), " +
              "the user (--user) and the password, and that the DVR is running.");
        return kExitNoConnection;
    }
    Error(std::string(kFailOpenPortText) + why + ". Check --dvr-port" +
          (o.dvrPort == "CoC" ? " and --channel" : "") + ", and that no one else uses that port.");
    return kExitPortNotOpened;
}

void CliSession::Close() { Disconnect(state_, ctrl_); }

std::string CliSession::ReadVersion(uint8_t id, bool alreadyAsked) {
    if (!alreadyAsked) {
        loop_.Invoke([&] {
            state_.m_Rs485Id = id;
            state_.m_CameraType = 0;  // the type belongs to the camera being asked
            state_.m_StatusText.clear();
            state_.m_ReadingVersion = 1;
        });
        SendDvrFrame(ctrl_, BuildCommandFrame(id, cmd::kReadVersion));
    }
    for (int look = 0; state_.m_ReadingVersion.load() && look < kVersionLooks; ++look) {
        clock_.SleepMs(kVersionPollMs);
        if (Interrupted()) return {};
    }
    if (state_.m_ReadingVersion.load()) {
        loop_.Invoke([&] { state_.m_ReadingVersion = 0; });
        return {};
    }
    return StatusText();
}

int CliSession::Version(ConnectOptions& o) {
    if (int rc = Connect(o); rc != kExitOk) {
        Close();
        return rc;
    }
    int rc = kExitOk;
    for (size_t i = 0; i < o.ids.size() && !Interrupted(); ++i) {
        const auto id = static_cast<uint8_t>(o.ids[i]);
        const bool asked = i == 0 && !state_.m_CocMode.load();
        const std::string text = ReadVersion(id, asked);
        if (Interrupted()) break;
        if (text.empty()) {
            Error("Camera " + std::to_string(id) +
                  " does not answer. Check the RS485 ID (--id), the DVR port and the wiring.");
            rc = kExitNoAnswer;
            continue;
        }
        std::printf("camera %d: %s\ncamera type: %s\n", id, text.c_str(),
                    CameraTypeName(state_.m_CameraType.load()));
        std::fflush(stdout);
    }
    Close();
    return Interrupted() ? kExitInterrupted : rc;
}

int CliSession::UpgradeOne(const UpgradeOptions& upgrade, CameraOutcome& outcome) {
    FileCheckResult check;
    loop_.Invoke([&] {
        state_.m_FirmwarePath = upgrade.firmware;
        state_.m_LoaderPath = upgrade.loader;
        state_.m_UseFirmware = upgrade.firmware.empty() ? 0 : 1;
        state_.m_UseLoader = upgrade.loader.empty() ? 0 : 1;
        state_.m_LoaderUpgrade = upgrade.loaderUpgrade ? 1 : 0;
        check = CheckFirmwareFiles(FileCheckInputFrom(state_));
    });
    if (!check.accepted) {
        Error(check.refusal);
        outcome.result = "refused";
        return kExitFileRefused;
    }
    if (auto tooLarge = CheckImageSizes(!upgrade.firmware.empty(), upgrade.firmware,
                                        !upgrade.loader.empty(), upgrade.loader)) {
        Error(*tooLarge);
        outcome.result = "refused";
        return kExitFileRefused;
    }
    loop_.Invoke([&] {
        ApplyFileCheck(state_, check);
        BeginDownload(state_);
    });
    window_.showProgress = true;
    window_.UpdateControls(false);
    window_.SetProgress(0);
    DownloadThread(state_, ctrl_, clock_, window_);
    window_.showProgress = false;

    const std::string status = StatusText();
    const auto messages = window_.TakeMessages();
    outcome.result = OneLine(status);
    if (Interrupted()) return kExitInterrupted;
    if (IsCompleteText(status)) return kExitOk;
    for (const auto& m : messages) {
        if (m == kNoResponseText) {
            Error(m + ". The camera does not answer the download; check --id and the wiring.");
            return kExitNoAnswer;
        }
        Error(m);
    }
    if (status.rfind("Can't Open the File", 0) == 0) {
        Error(status);
        return kExitFileRefused;
    }
    Error(status + " The camera did not take the image; check the link and try again.");
    return kExitTransferFailed;
}

int CliSession::Upgrade(ConnectOptions& o, const UpgradeOptions& upgrade) {
    if (int rc = Connect(o); rc != kExitOk) {
        Close();
        return rc;
    }
    int rc = kExitOk;
    for (size_t i = 0; i < o.ids.size() && !Interrupted(); ++i) {
        CameraOutcome outcome;
        outcome.id = o.ids[i];
        const auto id = static_cast<uint8_t>(outcome.id);
        const bool coax = state_.m_CocMode.load();
        if (!coax) {
            outcome.versionBefore = ReadVersion(id, i == 0);
            if (Interrupted()) break;
            if (outcome.versionBefore.empty() && !upgrade.blind) {
                // Without a type the download would go blind and could never tell a missing
                // camera from a finished upgrade: ask for that explicitly.
                Error("Camera " + std::to_string(id) +
                      " does not answer Read Version. Check the RS485 ID (--id) and the wiring; "
                      "for a camera that cannot answer, add --blind to send without waiting.");
                outcome.result = "no answer";
                outcome.exitCode = kExitNoAnswer;
                if (rc == kExitOk) rc = kExitNoAnswer;
                outcomes_.push_back(outcome);
                continue;
            }
            if (!outcome.versionBefore.empty())
                std::printf("camera %d: %s\n", id, outcome.versionBefore.c_str());
            std::fflush(stdout);
        }
        if (Interrupted()) break;
        outcome.exitCode = UpgradeOne(upgrade, outcome);
        if (outcome.exitCode == kExitOk && !coax && !Interrupted())
            outcome.versionAfter = ReadVersion(id, false);
        if (outcome.exitCode != kExitOk && rc == kExitOk) rc = outcome.exitCode;
        outcomes_.push_back(outcome);
    }
    Close();
    if (Interrupted()) return kExitInterrupted;
    return rc;
}

}  // namespace kes::cli
