#include "cli/CliSession.h"

#include <algorithm>
#include <chrono>

#include "camera/CommandFrame.h"
#include "dvr/DvrSession.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"

namespace kes::cli {
namespace {

// The connect worker's clock: its pauses end at once when the login has ended without
// completing, so that the program ends on the reason instead of waiting out the login's looks.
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

CliSession::CliSession(EventLoop& loop, SerialPortCtrl& ctrl, Clock& clock, SessionState& state,
                       CliWindow& window, std::FILE* out, std::FILE* err, std::string prefix)
    : CameraSession(loop, clock, state, window, out, err, std::move(prefix)),
      ctrl_(ctrl),
      parser_(state) {
    parser_.SetVersionWaitEnds(true);
    ctrl_.SetEventSink(this);
}

CliSession::~CliSession() { ctrl_.SetEventSink(nullptr); }

void CliSession::SetTrace(FrameTrace* trace) {
    if (trace == nullptr) {
        parser_.SetNoiseSink({});
        return;
    }
    parser_.SetNoiseSink([trace](const uint8_t* d, size_t n) { trace->Bytes("noise", d, n); });
}

// Events arrive on the loop thread, like the dialog's on its UI thread.
void CliSession::StatusChanged(int32_t code) { ApplyDvrStatus(state_, code); }
void CliSession::ErrorOccurred(uint32_t code) {
    if (!state_.m_DvrConnected.load()) {
        // Before the login has completed every error ends the link: nothing more will come.
        loginError_ = code;
        loginEnded_ = true;
        clock_.Wake();
    } else if (code == dvrerror::kDeviceTxNotEnded || code == dvrerror::kDeviceRxNotEnded) {
        std::lock_guard lock(portFailureMutex_);
        portFailure_ = ctrl_.LastErrorDetail();
        portFailure_->code = code;
    }
    ApplyDvrError(state_, code);
}

bool CliSession::PortFailed() const {
    std::lock_guard lock(portFailureMutex_);
    return portFailure_.has_value();
}

std::string CliSession::LinkLostText(const std::string& where) const {
    std::lock_guard lock(portFailureMutex_);
    portFailureTold_ = portFailure_.has_value();
    if (!portFailure_) {
        return "The DVR connection was lost " + where +
               ". Check the network and the DVR, then upgrade again.";
    }
    // The DVR stayed; the device behind its port went (an adapter, a device server).
    const std::string port =
        options_.dvrPort == "CoC" ? "CH" + std::to_string(options_.channel) : options_.dvrPort;
    return "The DVR's port " + port + " failed " + where +
           (portFailure_->cause.empty() ? std::string(" (the DVR reports no cause)")
                                        : " (the DVR says: " + portFailure_->cause + ")") +
           ". Check the device behind that port on the DVR's side (the adapter and its cable, or "
           "the device server), then upgrade again.";
}
void CliSession::DataReceived(const uint8_t* data, uint32_t length) {
    const bool reading = state_.m_ReadingVersion.load() != 0;
    if (parser_.OnDvrData(data, length)) window_.UpdateControls(false);
    if (reading && state_.m_ReadingVersion.load() == 0) versionCameMs_ = clock_.NowMs();
}

int CliSession::OpenLink() {
    ConnectOptions& o = options_;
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

    loginEnded_ = false;
    loginError_ = 0;
    {
        std::lock_guard lock(portFailureMutex_);
        portFailure_.reset();
        portFailureTold_ = false;
    }
    UntilRefused clock(clock_, loginEnded_);
    versionCameMs_ = 0;
    const int opened = ConnectThread(state_, ctrl_, clock, window_, std::move(settings));
    // The connect worker asked the first ID and kept its pause after that.
    if (const uint64_t now = clock_.NowMs(); opened && AskedOnOpen())
        versionAskedMs_ = now > kVersionAfterOpenMs ? now - kVersionAfterOpenMs : 1;
    // The control has taken its copy: the session's is needed no more. A coax scan opens the
    // link once per channel, so the run's own copy (options_) is wiped when the run ends.
    loop_.Invoke([&] { scram::Wipe(state_.m_DvrPassword); });
    std::string linkText;
    loop_.Invoke([&] { linkText = state_.m_ConnectionStatus; });
    const auto messages = window_.TakeMessages();
    if (Interrupted()) return kExitInterrupted;
    if (opened) return kExitOk;
    const std::string why = linkText.empty() ? "" : " (" + linkText + ")";
    const uint32_t loginError = loginEnded_.load() ? loginError_.load() : 0;
    if (loginError == link::content::kLoginRefused) {
        Error("login refused: wrong user or password. Check --user and the password.");
        return kExitNoConnection;
    }
    if (loginError == link::content::kLoginThrottled) {
        Error(ThrottledLoginText(ctrl_.LastErrorDetail().retryAfterMs,
                                 ctrl_.LastErrorDetail().cause));
        return kExitNoConnection;
    }
    if (const DvrErrorDetail detail = ctrl_.LastErrorDetail();
        loginError == link::content::kBadLoginMessage && !detail.cause.empty()) {
        Error(std::string(kFailConnectText) + why + ": " + detail.cause +
              ". Give the user a new verifier on the DVR (kestrune-dvrd adduser), or check that "
              "--dvr names the right DVR.");
        return kExitNoConnection;
    }
    if (!state_.m_DvrConnected.load()) {
        const DvrErrorDetail detail = ctrl_.LastErrorDetail();
        Error(std::string(kFailConnectText) + why +
              (detail.cause.empty() ? "" : ": " + detail.cause) +
              ". Check the address and port (--dvr), the user (--user) and the password, and "
              "that the DVR is running.");
        return kExitNoConnection;
    }
    // The DVR names what kept the port (who holds it, why it would not open): the operator
    // needs that more than the code.
    const DvrErrorDetail detail = ctrl_.LastErrorDetail();
    Error(std::string(kFailOpenPortText) + why + (detail.cause.empty() ? "" : ": " + detail.cause) +
          ". Check --dvr-port" + (o.dvrPort == "CoC" ? " and --channel" : "") +
          ", and that no one else uses that port.");
    return kExitPortNotOpened;
}

int CliSession::CloseLink(int rc) {
    Disconnect(state_, ctrl_);
    if (Interrupted()) return kExitInterrupted;
    std::optional<DvrErrorDetail> failure;
    {
        std::lock_guard lock(portFailureMutex_);
        if (!portFailureTold_) failure = portFailure_;
        portFailureTold_ = true;
    }
    if (!failure) return rc;
    // The DVR's port failed under a version read or a scan: that is why nothing answered.
    const std::string port =
        options_.dvrPort == "CoC" ? "CH" + std::to_string(options_.channel) : options_.dvrPort;
    // A collision, or an adapter echoing behind echo off: the daemon's words for either.
    const bool collision = failure->cause.find("Collision on the bus") != std::string::npos ||
                           failure->cause.find("hears its own transmission") != std::string::npos;
    Error("The DVR's port " + port + " failed" +
          (failure->cause.empty() ? std::string(" (the DVR reports no cause)")
                                  : ": " + failure->cause) +
          (collision ? ". See docs/wiring.md (echo, termination) and run again."
                     : ". Check the device behind that port on the DVR's side (the adapter and "
                       "its cable, or the device server), then run again."));
    if (rc == kExitOk || rc == kExitNoAnswer) rc = collision ? kExitCollision : kExitPortLost;
    return rc;
}

void CliSession::StartVersionRead(uint8_t id, bool send) {
    loop_.Invoke([&] {
        state_.m_Rs485Id = id;
        state_.m_CameraType = 0;  // the type belongs to the camera being asked
        state_.m_StatusText.clear();
        // What an earlier camera left unread is not the start of this one's text.
        parser_.BeginVersionReading();
        state_.m_ReadingVersion = 1;
    });
    versionCameMs_ = 0;
    if (!send) return;
    versionAskedMs_ = clock_.NowMs();
    SendDvrFrame(ctrl_, BuildCommandFrame(id, cmd::kReadVersion));
}

std::string CliSession::ReadVersion(uint8_t id, bool alreadyAsked, uint32_t windowMs) {
    if (!alreadyAsked) StartVersionRead(id, true);
    return AwaitVersion(windowMs, !alreadyAsked);
}

std::string CliSession::ListenForVersion(uint32_t windowMs) {
    StartVersionRead(state_.m_Rs485Id.load(), false);
    return AwaitVersion(windowMs, true);
}

std::string CliSession::AwaitVersion(uint32_t windowMs, bool sleepWindow) {
    int looks = 0;
    if (windowMs != 0) {
        // The opening's own pause after asking was the first ID's window.
        if (sleepWindow) clock_.SleepMs(windowMs);
        bool begun = false;
        loop_.Invoke([&] { begun = state_.m_ReplyLen != 0; });
        // A camera whose text has begun to arrive is given the whole wait.
        if (!begun) looks = kVersionLooks;
    }
    for (; state_.m_ReadingVersion.load() && looks < kVersionLooks; ++looks) {
        clock_.SleepMs(kVersionPollMs);
        if (Interrupted() || PortFailed()) break;
    }
    return EndVersionRead(parser_);
}

int CliSession::Version(ConnectOptions& options) {
    TakeOptions(options);
    const int rc = CameraSession::Version(options_.ids);
    scram::Wipe(options_.password);
    return rc;
}

int CliSession::Upgrade(ConnectOptions& options, const UpgradeOptions& upgrade) {
    TakeOptions(options);
    const int rc = CameraSession::Upgrade(options_.ids, upgrade);
    scram::Wipe(options_.password);
    return rc;
}

int CliSession::Scan(ConnectOptions& options, const ScanOptions& scan) {
    TakeOptions(options);
    int rc = kExitOk;
    if (options_.dvrPort == "CoC") {
        rc = ScanChannels(scan);
    } else {
        options_.ids = {scan.from};
        rc = CameraSession::Scan(scan);
    }
    scram::Wipe(options_.password);
    return rc;
}

void CliSession::TakeOptions(ConnectOptions& options) {
    options_ = options;
    scram::Wipe(options.password);  // the session holds it now
    record_.SetChannel(options_.dvrPort == "CoC" ? options_.channel : 0);
}

int CliSession::ScanChannels(const ScanOptions& scan) {
    const int from = std::max(scan.from, 1), to = std::min(scan.to, 16);
    int opened = 0;
    for (int channel = from; channel <= to && !Interrupted(); ++channel) {
        const auto start = std::chrono::steady_clock::now();
        options_.channel = channel;
        options_.ids = {1};
        const int rc = OpenLink();
        std::string text;
        // The channel picks the camera; it is asked at ID 1, as the coax link sets it.
        if (rc == kExitOk) text = ReadVersion(1, false, scan.waitMs);
        CloseLink(kExitOk);
        if (Interrupted()) break;
        // A channel the DVR does not open has no camera to find; a refused login refuses
        // every channel.
        if (rc == kExitPortNotOpened) continue;
        if (rc != kExitOk) return rc;
        ++opened;
        if (text.empty()) continue;
        CameraOutcome outcome;
        outcome.id = 1;
        outcome.channel = channel;
        outcome.versionBefore = text;
        outcome.cameraType = CameraTypeLetter(state_.m_CameraType.load());
        outcome.result = "answered";
        outcome.seconds =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        SayFound("channel " + std::to_string(channel), outcome);
        record_.SetChannel(channel);
        record_.Read(outcome, state_.m_ModelVariant.load());
        outcomes_.push_back(outcome);
    }
    if (Interrupted()) return kExitInterrupted;
    if (opened == 0) return kExitPortNotOpened;
    if (outcomes_.empty()) {
        Error("No camera answered on channels " + std::to_string(from) + " to " +
              std::to_string(to) + ".");
        return kExitNoAnswer;
    }
    return kExitOk;
}

}  // namespace kes::cli
