#include "cli/DirectSession.h"

#include <algorithm>
#include <chrono>

#include "camera/CommandFrame.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "dvr/SerialPortCtrl.h"
#include "serial/SerialLine.h"

namespace kes::cli {
namespace {

// How often the line watch looks for a vanished port.
constexpr auto kLineWatchStep = std::chrono::milliseconds(50);

std::string Camera(uint8_t id) { return "Camera " + std::to_string(id); }

// A reason as a sentence: one full stop at its end, whether the system's words brought one.
std::string Sentence(std::string text) {
    while (!text.empty() && (text.back() == '.' || text.back() == ' ')) text.pop_back();
    return text + ".";
}

std::string SentText(const ServiceRequest& r) {
    return SentCommandText(r.command, r.boxVariant, r.hw, r.lens, r.etc);
}

}  // namespace

const char* const kModelVariantCaptions[10] = {
    "D-30Hz(AF)",  "D-25Hz(AF)",     "D-IR-30Hz(AF)",  "D-IR-25Hz(AF)",       "VD-30Hz(AF)",
    "VD-25Hz(AF)", "VD-IR-30Hz(AF)", "VD-IR-25Hz(AF)", "BM-30Hz(BL-IR-30Hz)", "BM-25Hz(BL-IR-25Hz)",
};

DirectSession::DirectSession(EventLoop& loop, Clock& clock, SessionState& state, CliWindow& window,
                             std::FILE* out, std::FILE* err, FrameTrace* trace)
    : CameraSession(loop, clock, state, window, out, err, ""),
      trace_(trace),
      port_(this),
      link_(port_, trace),
      parser_(state) {
    parser_.SetVersionWaitEnds(true);
    // Noise the guard took off: shown under the bytes received, which held it.
    if (trace_)
        parser_.SetNoiseSink([this](const uint8_t* d, size_t n) { trace_->Bytes("noise", d, n); });
}

DirectSession::~DirectSession() { ClosePort(); }

// --- the reader's notices, on the loop ---

void DirectSession::PostSerialReceived(uint16_t /*portId*/) {
    uint64_t none = 0;
    firstArrivalMs_.compare_exchange_strong(none, std::max<uint64_t>(clock_.NowMs(), 1));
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
    const uint64_t arrived = firstArrivalMs_.exchange(0);
    const int32_t count = ring.GetCount();
    if (count == 0) return;
    std::vector<uint8_t> bytes(static_cast<size_t>(count));
    for (auto& b : bytes) b = ring.Get();
    if (trace_) trace_->Bytes("recv", bytes.data(), bytes.size());
    const bool reading = state_.m_ReadingVersion.load() != 0;
    if (parser_.OnDirectData(bytes.data(), bytes.size())) window_.UpdateControls(false);
    if (reading && state_.m_ReadingVersion.load() == 0)
        versionCameMs_ = arrived != 0 ? arrived : clock_.NowMs();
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

int DirectSession::OpenLink() {
    const DirectOptions& o = options_;
    bool opened = false;
    loop_.Invoke([&] {
        state_.m_ModelRev = o.rev == 1 ? 0 : 1;
        port_.SetBusOptions(o.bus);
        opened = port_.Open(o.device, static_cast<uint32_t>(state_.m_LocalBaud.load()), 0);
    });
    if (!opened) {
        const std::string reason = port_.LastError();
        const int rc = PortOpenExitCode(o.device, reason);
        std::string hint;
        if (rc == kExitNoSuchPort) hint = " Run kestrune-cli ports to list the serial ports.";
        if (rc == kExitNotSerial) hint = " Give the device of the RS-485 adapter.";
        if (rc == kExitPortBusy) hint = " Close the other program, or choose another port.";
        Error(Sentence(reason) + hint);
        return rc;
    }
    if (trace_) {
        std::string bus;
        if (o.bus.echo != EchoMode::kAuto) bus += " echo " + EchoModeName(o.bus.echo);
        if (o.bus.direction.mode != DirectionMode::kNone) {
            bus += " direction " + DirectionText(o.bus.direction);
        }
        trace_->Line("call", "open port " + o.device + " " +
                                 std::to_string(state_.m_LocalBaud.load()) + " 8N1" + bus);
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

int DirectSession::CloseLink(int rc) {
    const bool lost = port_.LineLost();
    const auto clash = port_.Collision();
    ClosePort();
    if (Interrupted()) return kExitInterrupted;
    if (clash && !lost) {
        if (trace_) {
            trace_->Bytes("sent", clash->sent.data(), clash->sent.size());
            trace_->Bytes("heard", clash->heard.data(), clash->heard.size());
        }
        const std::string where = lostAt_.empty() ? "" : "; the upgrade stopped " + lostAt_;
        Error(Sentence(EchoClashText(options_.device, *clash) + where) +
              " See docs/wiring.md (echo, termination) and run again.");
        return kExitCollision;
    }
    if (lost) {
        const std::string where = lostAt_.empty() ? "" : "; the upgrade stopped " + lostAt_;
        Error(Sentence(port_.LastError() + where) +
              (IsNetworkSerialName(options_.device)
                   ? " Check the device server and the network, then run again."
                   : " Check the adapter and its cable, then run again."));
        return kExitPortLost;
    }
    return rc;
}

// --- Read Version ---

std::string DirectSession::ReadVersion(uint8_t id, bool /*alreadyAsked*/, uint32_t windowMs) {
    return AwaitVersion(id, true, windowMs);
}

std::string DirectSession::ListenForVersion(uint32_t windowMs) {
    return AwaitVersion(state_.m_Rs485Id.load(), false, windowMs);
}

std::string DirectSession::AwaitVersion(uint8_t id, bool send, uint32_t windowMs) {
    loop_.Invoke([&] {
        state_.m_Rs485Id = id;
        state_.m_CameraType = 0;  // the type belongs to the camera being asked
        state_.m_StatusText.clear();
        parser_.BeginVersionReading();
        state_.m_ReadingVersion = 1;
        versionCameMs_ = 0;
        if (send) {
            versionAskedMs_ = std::max<uint64_t>(clock_.NowMs(), 1);
            SendDvrFrame(link_, BuildCommandFrame(id, cmd::kReadVersion));
        }
        // The first look waits here, on the loop, as a service command does: the text queues
        // up in the ring and is read as one delivery.
        clock_.SleepMs(windowMs != 0 ? windowMs : kVersionPollMs);
    });
    Settle();
    // A scan's camera that has sent nothing in its window is silent; one whose answer has
    // begun is given the whole wait, as its text may come in parts.
    bool begun = false;
    loop_.Invoke([&] { begun = parser_.VersionBegun(); });
    const int looks = windowMs != 0 && !begun ? 1 : kVersionLooks;
    for (int look = 1; state_.m_ReadingVersion.load() && look < looks; ++look) {
        if (Interrupted() || Lost()) break;
        clock_.SleepMs(kVersionPollMs);
        Settle();
    }
    // Nothing whole came: perhaps an answer held for an echo that is not coming.
    if (state_.m_ReadingVersion.load()) loop_.Invoke([this] { port_.CheckEcho(); });
    return EndVersionRead(parser_);
}

void DirectSession::LinkFileCheckInput(FileCheckInput& in) const {
    // The link is the local port, open for the whole run.
    in.dvrConnected = true;
    in.dvrPortOpen = true;
}

int DirectSession::Version(const DirectOptions& options) {
    options_ = options;
    return CameraSession::Version(options.ids);
}

int DirectSession::Upgrade(const DirectOptions& options, const UpgradeOptions& upgrade) {
    options_ = options;
    return CameraSession::Upgrade(options.ids, upgrade);
}

int DirectSession::Scan(const DirectOptions& options, const ScanOptions& scan) {
    options_ = options;
    return CameraSession::Scan(scan);
}

// --- service commands ---

int DirectSession::Service(const DirectOptions& o, const ServiceRequest& r) {
    options_ = o;
    if (int rc = OpenLink(); rc != kExitOk) return CloseLink(rc);
    const auto id = static_cast<uint8_t>(o.ids.front());
    const bool model =
        r.command == ServiceCommand::kSetModel || r.command == ServiceCommand::kReadModel;
    if (model) {
        // The model's name depends on the camera type, which the version text gives.
        const std::string version = ReadVersion(id, false, 0);
        if (Interrupted() || Lost()) return CloseLink(kExitOk);
        if (version.empty()) {
            Error(Camera(id) + " does not answer Read Version on " + o.device +
                  ". Check the RS485 ID (--id), the port and the wiring.");
            return CloseLink(kExitNoAnswer);
        }
        Say("camera " + std::to_string(id) + ": " + version);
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
    if (Interrupted() || Lost() || !sent) return CloseLink(kExitPortLost);
    return CloseLink(Report(r, id));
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
            Say("camera " + std::to_string(id) + ": HW Version " + text);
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
            Say("camera " + std::to_string(id) + ": model " + name + " (variant " +
                std::to_string(variant) + ")");
            if (r.command == ServiceCommand::kSetModel && variant != r.modelVariant) {
                Error(Camera(id) + " reports model variant " + std::to_string(variant) + ", not " +
                      std::to_string(r.modelVariant) + ": it did not take the setting.");
                return kExitTransferFailed;
            }
            return kExitOk;
        }
        default:
            Say("camera " + std::to_string(id) + ": sent " + SentText(r) +
                " (the camera does not answer it)");
            return kExitOk;
    }
}

}  // namespace kes::cli
