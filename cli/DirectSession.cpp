#include "cli/DirectSession.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>

#include "camera/CommandFrame.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "dvr/SerialPortCtrl.h"
#include "serial/SerialLine.h"

namespace kes::cli {
namespace {

// How long a camera may take to answer Read Version: a look every 100 ms, 20 looks (as over
// the DVR).
constexpr uint32_t kVersionPollMs = 100;
constexpr int kVersionLooks = 20;
// How often the line watch looks for a vanished port.
constexpr auto kLineWatchStep = std::chrono::milliseconds(50);

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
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

bool IsCompleteText(const std::string& status) {
    return status == kUpgradeCompleteText || status == kTransferCompleteText;
}

std::string Camera(uint8_t id) { return "Camera " + std::to_string(id); }

// What a command without a reply did, for its line of output.
std::string SentText(const ServiceRequest& r) {
    switch (r.command) {
        case ServiceCommand::kSetBoxModel:
            return std::string("BOX variant ") + (r.boxVariant == 0 ? "BOX-30Hz" : "BOX-25Hz");
        case ServiceCommand::kSetHwInfo:
            return "H/W " + std::to_string(r.hw) + ", Lens " + std::to_string(r.lens) + ", etc " +
                   std::to_string(r.etc);
        case ServiceCommand::kShading:
            return "Shading";
        case ServiceCommand::kIndoor:
            return "INDOOR";
        case ServiceCommand::kOutdoor:
            return "OUTDOOR";
        case ServiceCommand::kCameraReset:
            return "RESET";
        case ServiceCommand::kAf:
            return "AF";
        case ServiceCommand::kQuickAf:
            return "Quick AF";
        default:
            return "the command";
    }
}

}  // namespace

const char* const kModelVariantCaptions[10] = {
    "D-30Hz(AF)",  "D-25Hz(AF)",     "D-IR-30Hz(AF)",  "D-IR-25Hz(AF)",       "VD-30Hz(AF)",
    "VD-25Hz(AF)", "VD-IR-30Hz(AF)", "VD-IR-25Hz(AF)", "BM-30Hz(BL-IR-30Hz)", "BM-25Hz(BL-IR-25Hz)",
};

int PortOpenExitCode(const std::string& device, const std::string& reason) {
    // A device server that cannot be reached or set up: the port did not open.
    if (IsNetworkSerialName(device)) return kExitPortNotOpened;
    struct stat info {};
    if (::stat(device.c_str(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? kExitNoSuchPort : kExitPortNotOpened;
    // The driver names the cause in its reason; a plain file or folder is no serial port.
    if (!S_ISCHR(info.st_mode) || reason.find("is not a serial port") != std::string::npos)
        return kExitNotSerial;
    if (reason.find("does not exist") != std::string::npos) return kExitNoSuchPort;
    if (reason.find("is busy") != std::string::npos) return kExitPortBusy;
    return kExitPortNotOpened;
}

DirectSession::DirectSession(EventLoop& loop, Clock& clock, SessionState& state, CliWindow& window,
                             std::FILE* err, FrameTrace* trace)
    : loop_(loop),
      clock_(clock),
      state_(state),
      window_(window),
      err_(err),
      trace_(trace),
      port_(this),
      link_(port_, trace),
      parser_(state) {}

DirectSession::~DirectSession() { ClosePort(); }

// --- the reader's notices, on the loop ---

void DirectSession::PostSerialReceived(uint16_t /*portId*/) {
    loop_.Post([this] { OnSerialReceived(); });
}

void DirectSession::ShowQueueFull(std::function<void()> dismissed) {
    loop_.Post([this, dismissed = std::move(dismissed)] {
        Error(std::string(kQueueFullText) + " Received bytes from " + port_.PortName() +
              " were dropped: the receive ring was full.");
        dismissed();
    });
}

void DirectSession::OnSerialReceived() {
    CByteQueue& ring = port_.m_QueueRead;
    const int32_t count = ring.GetCount();
    if (count == 0) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (auto& b : bytes) b = ring.Get();
    if (trace_) trace_->Bytes("recv", bytes.data(), bytes.size());
    if (parser_.OnDirectData(bytes.data(), bytes.size())) window_.UpdateControls(false);
}

// --- the port as the service commands use it ---

void DirectSession::OpenLocalPort() { state_.m_LocalPortOpen = port_.IsOpen() && !Lost() ? 1 : 0; }

void DirectSession::CloseLocalPort() { state_.m_LocalPortOpen = 0; }

bool DirectSession::SendLocalFrame(const CommandFrame& frame) {
    // After Ctrl-C the rest of a command is not sent: its pauses no longer hold.
    if (state_.m_LocalPortOpen == 0 || Interrupted()) return false;
    std::array<uint8_t, 7> bytes = frame;
    if (trace_) trace_->Bytes("send", bytes.data(), bytes.size());
    (void)port_.Write(bytes.data(), bytes.size());
    return true;
}

// --- opening and closing ---

void DirectSession::Error(const std::string& text) {
    std::fprintf(err_, "kestrune-cli: %s\n", OneLine(text).c_str());
    std::fflush(err_);
}

int DirectSession::OpenPort(const DirectOptions& o) {
    bool opened = false;
    loop_.Invoke([&] {
        state_.m_ModelRev = o.rev == 1 ? 0 : 1;
        opened = port_.Open(o.device, static_cast<uint32_t>(state_.m_LocalBaud.load()), 0);
    });
    if (!opened) {
        const std::string reason = port_.LastError();
        const int rc = PortOpenExitCode(o.device, reason);
        std::string hint;
        if (rc == kExitNoSuchPort) hint = " Run kestrune-cli ports to list the serial ports.";
        if (rc == kExitNotSerial) hint = " Give the device of the RS-485 adapter.";
        if (rc == kExitPortBusy) hint = " Close the other program, or choose another port.";
        Error(reason + "." + hint);
        return rc;
    }
    if (trace_) {
        trace_->Line("call", "open port " + o.device + " " +
                                 std::to_string(state_.m_LocalBaud.load()) + " 8N1");
    }
    watchEnd_ = false;
    watch_ = std::thread([this] { LineWatch(); });
    return kExitOk;
}

void DirectSession::LineWatch() {
    std::unique_lock lock(watchMutex_);
    while (!watchWake_.wait_for(lock, kLineWatchStep, [this] { return watchEnd_; })) {
        if (!Lost()) continue;
        // The download's waits end when the link reports its port closed.
        state_.m_DvrStatus = static_cast<uint8_t>(dvrstatus::kSerialPortClosed);
        return;
    }
}

void DirectSession::ClosePort() {
    if (watch_.joinable()) {
        {
            std::lock_guard lock(watchMutex_);
            watchEnd_ = true;
        }
        watchWake_.notify_all();
        watch_.join();
    }
    const bool wasOpen = port_.IsOpen();
    // On the loop while it runs (the port's owner thread); here once it has stopped.
    loop_.Invoke([this] { port_.Close(); });
    port_.Close();
    if (trace_ && wasOpen) trace_->Line("call", "close port");
}

int DirectSession::Finish(int rc) {
    const bool lost = Lost();
    ClosePort();
    if (Interrupted()) return kExitInterrupted;
    if (lost) {
        Error(port_.LastError() + ". Check the adapter and its cable, then run again.");
        return kExitPortLost;
    }
    return rc;
}

// --- Read Version ---

std::string DirectSession::ReadVersion(uint8_t id) {
    loop_.Invoke([&] {
        state_.m_Rs485Id = id;
        state_.m_CameraType = 0;  // the type belongs to the camera being asked
        state_.m_StatusText.clear();
        state_.m_ReadingVersion = 1;
        SendDvrFrame(link_, BuildCommandFrame(id, cmd::kReadVersion));
        // The first look waits here, on the loop, as a service command does: the text queues
        // up in the ring and is read as one delivery. The direct entry reads each delivery
        // at once, so a text drained in two parts would be read as two texts.
        clock_.SleepMs(kVersionPollMs);
    });
    Settle();
    for (int look = 1; state_.m_ReadingVersion.load() && look < kVersionLooks; ++look) {
        if (Interrupted() || Lost()) break;
        clock_.SleepMs(kVersionPollMs);
        Settle();
    }
    if (state_.m_ReadingVersion.load()) {
        loop_.Invoke([&] { state_.m_ReadingVersion = 0; });
        return {};
    }
    std::string text;
    loop_.Invoke([&] { text = state_.m_StatusText; });
    return text;
}

// --- version and upgrade ---

int DirectSession::Version(const DirectOptions& o) {
    if (int rc = OpenPort(o); rc != kExitOk) return rc;
    int rc = kExitOk;
    for (size_t i = 0; i < o.ids.size() && !Interrupted() && !Lost(); ++i) {
        const auto id = static_cast<uint8_t>(o.ids[i]);
        const std::string text = ReadVersion(id);
        if (Interrupted() || Lost()) break;
        if (text.empty()) {
            Error(Camera(id) + " does not answer on " + o.device +
                  ". Check the RS485 ID (--id), the port and the wiring.");
            rc = kExitNoAnswer;
            continue;
        }
        std::printf("camera %d: %s\ncamera type: %s\n", id, text.c_str(),
                    CameraTypeName(state_.m_CameraType.load()));
        std::fflush(stdout);
    }
    return Finish(rc);
}

int DirectSession::UpgradeOne(const UpgradeOptions& upgrade, CameraOutcome& outcome) {
    FileCheckResult check;
    loop_.Invoke([&] {
        state_.m_FirmwarePath = upgrade.firmware;
        state_.m_LoaderPath = upgrade.loader;
        state_.m_UseFirmware = upgrade.firmware.empty() ? 0 : 1;
        state_.m_UseLoader = upgrade.loader.empty() ? 0 : 1;
        state_.m_LoaderUpgrade = upgrade.loaderUpgrade ? 1 : 0;
        FileCheckInput in = FileCheckInputFrom(state_);
        // The link is the local port, open for the whole run.
        in.dvrConnected = true;
        in.dvrPortOpen = true;
        check = CheckFirmwareFiles(in);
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
    DownloadThread(state_, link_, clock_, window_);
    window_.showProgress = false;

    std::string status;
    loop_.Invoke([&] { status = state_.m_StatusText; });
    const auto messages = window_.TakeMessages();
    outcome.result = OneLine(status);
    if (Interrupted()) return kExitInterrupted;
    if (Lost()) return kExitPortLost;  // Finish says why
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

int DirectSession::Upgrade(const DirectOptions& o, const UpgradeOptions& upgrade) {
    if (int rc = OpenPort(o); rc != kExitOk) return rc;
    int rc = kExitOk;
    for (size_t i = 0; i < o.ids.size() && !Interrupted() && !Lost(); ++i) {
        CameraOutcome outcome;
        outcome.id = o.ids[i];
        const auto id = static_cast<uint8_t>(outcome.id);
        outcome.versionBefore = ReadVersion(id);
        if (Interrupted() || Lost()) break;
        if (outcome.versionBefore.empty() && !upgrade.blind) {
            // Without a type the download would go blind and could never tell a missing
            // camera from a finished upgrade: ask for that explicitly.
            Error(Camera(id) +
                  " does not answer Read Version. Check the RS485 ID (--id), the port and the "
                  "wiring; for a camera that cannot answer, add --blind to send without waiting.");
            outcome.result = "no answer";
            outcome.exitCode = kExitNoAnswer;
            if (rc == kExitOk) rc = kExitNoAnswer;
            outcomes_.push_back(outcome);
            continue;
        }
        if (!outcome.versionBefore.empty()) {
            std::printf("camera %d: %s\n", id, outcome.versionBefore.c_str());
            std::fflush(stdout);
        }
        outcome.exitCode = UpgradeOne(upgrade, outcome);
        if (outcome.exitCode == kExitOk && !Interrupted()) outcome.versionAfter = ReadVersion(id);
        if (outcome.exitCode != kExitOk && rc == kExitOk) rc = outcome.exitCode;
        outcomes_.push_back(outcome);
    }
    return Finish(rc);
}

// --- service commands ---

int DirectSession::Service(const DirectOptions& o, const ServiceRequest& r) {
    if (int rc = OpenPort(o); rc != kExitOk) return rc;
    const auto id = static_cast<uint8_t>(o.ids.front());
    const bool model =
        r.command == ServiceCommand::kSetModel || r.command == ServiceCommand::kReadModel;
    if (model) {
        // The model's name depends on the camera type, which the version text gives.
        const std::string version = ReadVersion(id);
        if (Interrupted() || Lost()) return Finish(kExitOk);
        if (version.empty()) {
            Error(Camera(id) + " does not answer Read Version on " + o.device +
                  ". Check the RS485 ID (--id), the port and the wiring.");
            return Finish(kExitNoAnswer);
        }
        std::printf("camera %d: %s\n", id, version.c_str());
        std::fflush(stdout);
    }
    bool sent = false;
    // On the loop, as the window runs it on its UI thread: the replies queue up in the ring
    // during the pauses and are read after the command, in one delivery.
    loop_.Invoke([&] {
        state_.m_Rs485Id = id;
        state_.m_ModelVariantSel = r.modelVariant;
        state_.m_BoxVariantSel = r.boxVariant;
        state_.m_HwVersion = r.hw;
        state_.m_LensVersion = r.lens;
        state_.m_EtcVersion = r.etc;
        if (model) {
            // So that an answer is told from an old value.
            state_.m_ModelText.clear();
            state_.m_ModelVariant = 255;
        }
        sent = RunServiceCommand(r.command, state_, *this, clock_, {});
    });
    Settle();
    if (Interrupted() || Lost() || !sent) return Finish(kExitPortLost);
    return Finish(Report(r, id));
}

int DirectSession::Report(const ServiceRequest& r, uint8_t id) {
    bool waiting = false;
    std::string text;
    uint8_t variant = 255;
    loop_.Invoke([&] {
        if (r.command == ServiceCommand::kReadInfo) {
            waiting = state_.m_ReadingInfo != 0;
            state_.m_ReadingInfo = 0;
            text = state_.m_InfoText;
        } else {
            waiting = state_.m_ReadingModel != 0;
            state_.m_ReadingModel = 0;
            text = state_.m_ModelText;
            variant = state_.m_ModelVariant;
        }
    });
    switch (r.command) {
        case ServiceCommand::kReadInfo: {
            if (waiting) {
                Error(Camera(id) + " did not answer Read Info. Check the RS485 ID (--id).");
                return kExitNoAnswer;
            }
            if (std::count(text.begin(), text.end(), '.') != 2) {
                Error(Camera(id) + " answered only part of Read Info (\"" + text +
                      "\"). Run it again.");
                return kExitNoAnswer;
            }
            std::printf("camera %d: HW Version %s\n", id, text.c_str());
            std::fflush(stdout);
            return kExitOk;
        }
        case ServiceCommand::kSetModel:
        case ServiceCommand::kReadModel: {
            const std::string asked =
                r.command == ServiceCommand::kSetModel ? "the model read-back" : "Read Model";
            if (waiting) {
                Error(Camera(id) + " did not answer " + asked + ". Check the RS485 ID (--id).");
                return kExitNoAnswer;
            }
            if (variant == 255) {
                Error(Camera(id) + " gave no valid answer to " + asked +
                      " (a bad checksum or a variant above 9).");
                return kExitNoAnswer;
            }
            const std::string name =
                text.empty() ? "no name for camera type " +
                                   std::string(CameraTypeName(state_.m_CameraType.load()))
                             : text;
            std::printf("camera %d: model %s (variant %u)\n", id, name.c_str(), unsigned{variant});
            std::fflush(stdout);
            if (r.command == ServiceCommand::kSetModel && variant != r.modelVariant) {
                Error(Camera(id) + " reports model variant " + std::to_string(variant) + ", not " +
                      std::to_string(r.modelVariant) + ": it did not take the setting.");
                return kExitTransferFailed;
            }
            return kExitOk;
        }
        default:
            std::printf("camera %d: sent %s (the camera does not answer it)\n", id,
                        SentText(r).c_str());
            std::fflush(stdout);
            return kExitOk;
    }
}

}  // namespace kes::cli
