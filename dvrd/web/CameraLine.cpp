/*
 * Carries a borrowed port's traffic for coroutines on the I/O thread. Start() hooks the device's
 * callbacks, which feed incoming bytes to the parser, or to held_ while holding, and then cut
 * short the wait under way. ReadVersion() builds on that: it arms the parser, sends the ask and
 * waits for the reading flag to clear. mutex_ guards the parser, the texts and the held bytes;
 * failure_, closed_ and waiter_ have no lock and belong to the I/O thread.
 */
#include "dvrd/web/CameraLine.h"

#include "dvr/SerialPortCtrl.h"
#include "dvrd/PortDevice.h"

namespace kes::dvrd::web {

namespace {
// A version text is at most a dozen bytes; more held than this is not a reply to a command.
constexpr size_t kMaxHeld = 4096;
}  // namespace

CameraLine::CameraLine(asio::io_context& io, std::shared_ptr<PortDevice> device)
    : io_(io), device_(std::move(device)) {
    parser_.SetVersionWaitEnds(true);
}

CameraLine::~CameraLine() { Close(); }

void CameraLine::Start() {
    // The callbacks hold the line weakly: the line owns the device, so a strong pointer kept there
    // would keep both alive. weak_from_this() needs an owning shared_ptr, which a constructor does
    // not have yet.
    std::weak_ptr<CameraLine> weak = weak_from_this();
    PortDevice::Callbacks callbacks;
    callbacks.data = [weak](const uint8_t* data, size_t n) {
        const auto self = weak.lock();
        if (!self) return;
        {
            std::lock_guard lock(self->mutex_);
            if (self->holding_) {
                // With 4090 bytes held and 10 more arriving, room is 6: six are kept and four
                // dropped.
                const size_t room = kMaxHeld - std::min(kMaxHeld, self->held_.size());
                self->held_.insert(self->held_.end(), data, data + std::min(n, room));
            } else {
                self->parser_.OnDvrData(data, static_cast<uint32_t>(n));
            }
        }
        self->Wake();
    };
    callbacks.failed = [weak](uint32_t, const std::string& why) {
        const auto self = weak.lock();
        if (!self) return;
        // Failed() judges by this text alone, so an empty reason must be given some wording.
        self->failure_ = why.empty() ? "the line was lost" : why;
        // A download under way sees the link gone at its next look, as it does when the DVR
        // reports its port closed.
        self->state.m_DvrStatus = static_cast<uint8_t>(dvrstatus::kSerialPortClosed);
        self->state.m_WorkerWake.Wake();
        self->Wake();
    };
    device_->Start(std::move(callbacks));
}

void CameraLine::Close() {
    if (closed_) return;
    closed_ = true;
    if (device_) device_->Close();
}

void CameraLine::Send(const CommandFrame& frame) {
    SendBytes(std::vector<uint8_t>(frame.begin(), frame.end()));
}

void CameraLine::SendBytes(std::vector<uint8_t> bytes) {
    if (closed_ || Failed()) return;
    device_->Write(std::move(bytes));
}

void CameraLine::Wake() {
    if (waiter_ != nullptr) waiter_->cancel();
}

// done runs with mutex_ held, so it must not call Locked(). A cancelled timer and an expired one
// are treated alike: the loop simply looks again. There is a single waiter_, so only one wait may
// run at a time.
asio::awaitable<bool> CameraLine::WaitFor(std::function<bool()> done,
                                          std::chrono::milliseconds ms) {
    const auto deadline = std::chrono::steady_clock::now() + ms;
    asio::steady_timer timer(io_);
    for (;;) {
        {
            std::lock_guard lock(mutex_);
            if (done()) co_return true;
        }
        if (Failed() || std::chrono::steady_clock::now() >= deadline) break;
        timer.expires_at(deadline);
        waiter_ = &timer;
        asio::error_code ec;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        waiter_ = nullptr;
    }
    std::lock_guard lock(mutex_);
    co_return done();
}

asio::awaitable<void> CameraLine::Pause(std::chrono::milliseconds ms) {
    asio::steady_timer timer(io_);
    timer.expires_after(ms);
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

asio::awaitable<std::string> CameraLine::ReadVersion(uint8_t id, std::chrono::milliseconds window,
                                                     bool ask) {
    const auto start = std::chrono::steady_clock::now();
    {
        // Everything is reset before the ask goes out, so that an answer cannot meet the last
        // reading's state.
        std::lock_guard lock(mutex_);
        state.m_Rs485Id = id;
        parser_.BeginVersionReading();
        state.m_StatusText.clear();
        state.m_ReadingVersion = 1;
    }
    if (ask) Send(BuildCommandFrame(id, cmd::kReadVersion));
    const auto reading = [this] { return state.m_ReadingVersion != 0; };
    co_await WaitFor([&] { return !reading(); }, window);
    bool begun = false;
    {
        std::lock_guard lock(mutex_);
        begun = reading() && parser_.VersionBegun();
    }
    // The allowance counts from the start of the reading: after a 100 ms window about 900 ms
    // remain.
    if (begun && window < kVersionWait) {
        const auto waited = std::chrono::steady_clock::now() - start;
        co_await WaitFor([&] { return !reading(); },
                         std::chrono::ceil<std::chrono::milliseconds>(kVersionWait - waited));
    }
    std::lock_guard lock(mutex_);
    if (reading()) {
        // The wait is over: one reading of what came, or none; a text that comes later is not
        // this one's.
        lastReading_ = parser_.EndVersionWait();
        if (lastReading_.reading != VersionReading::kText) co_return std::string();
    } else {
        lastReading_ = {};
        lastReading_.reading = VersionReading::kText;
    }
    co_return state.m_StatusText;
}

// Switching off alone leaves the bytes in held_, unparsed, until TakeHeld() or the next switching
// on, which clears them.
void CameraLine::Hold(bool on) {
    std::lock_guard lock(mutex_);
    holding_ = on;
    if (on) held_.clear();
}

void CameraLine::TakeHeld() {
    std::lock_guard lock(mutex_);
    holding_ = false;
    if (!held_.empty()) parser_.OnDirectData(held_.data(), held_.size());
    held_.clear();
}

}  // namespace kes::dvrd::web
