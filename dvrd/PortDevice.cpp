#include "dvrd/PortDevice.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "dvr/SerialPortCtrl.h"
#include "serial/EchoLine.h"
#include "serial/FdIo.h"

namespace kes::dvrd {
namespace {

// Bytes still queued for a line that is being closed get this long to go out.
constexpr std::chrono::milliseconds kDrainOnClose{2000};
// One write to the line waits at most this long, so that a release never waits longer.
constexpr uint32_t kWriteSliceMs = 250;
constexpr size_t kReadChunk = 1024;

// A serial line (local, or on a device server) served by two threads of its own: one waits and
// reads, one writes the queue; both hand their results to the I/O thread. The I/O thread owns
// the object; Release (on the I/O thread) ends and joins both threads.
class SerialPortDevice final : public PortDevice,
                               public std::enable_shared_from_this<SerialPortDevice> {
  public:
    SerialPortDevice(asio::io_context& io, std::unique_ptr<SerialLine> line, std::string path)
        : io_(io), line_(std::move(line)), path_(std::move(path)), drain_(io), echoCheck_(io) {}

    ~SerialPortDevice() override { Release(); }

    void Start(Callbacks callbacks) override {
        callbacks_ = std::move(callbacks);
        std::weak_ptr<SerialPortDevice> weak = weak_from_this();
        reader_ = std::thread([this, weak] { ReadLoop(weak); });
        writer_ = std::thread([this, weak] { WriteLoop(weak); });
    }

    void Write(std::vector<uint8_t> bytes) override {
        if (closed_ || bytes.empty()) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            queued_ += bytes.size();
            queue_.push_back(std::move(bytes));
        }
        wake_.notify_one();
    }

    size_t Queued() const override {
        std::lock_guard<std::mutex> lock(mutex_);
        return queued_;
    }

    void Close() override {
        if (closed_) return;
        closed_ = true;
        callbacks_ = {};
        line_->CancelWait();
        bool empty;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            draining_ = true;
            empty = queued_ == 0;  // counts the block the writer has in hand, too
        }
        wake_.notify_one();
        if (empty) {
            Release();
            return;
        }
        // The writer releases the line once the queue is out; this is the bound.
        drain_.expires_after(kDrainOnClose);
        drain_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->Release();
        });
    }

  private:
    void ReadLoop(const std::weak_ptr<SerialPortDevice>& weak) {
        std::array<uint8_t, kReadChunk> chunk{};
        for (;;) {
            const SerialLine::Wake wake = line_->WaitForInput();
            if (wake == SerialLine::Wake::kCancelled) return;
            if (wake == SerialLine::Wake::kLost) {
                PostFailure(weak, dvrerror::kDeviceRxNotEnded, line_->Problem());
                return;
            }
            for (;;) {
                const size_t n = line_->ReadAvailable(chunk.data(), chunk.size());
                if (n == 0) break;
                Post([weak, bytes = std::vector<uint8_t>(chunk.begin(), chunk.begin() + n)] {
                    auto self = weak.lock();
                    if (self && !self->closed_ && self->callbacks_.data) {
                        self->callbacks_.data(bytes.data(), bytes.size());
                    }
                });
            }
            if (auto clash = line_->TakeEchoClash()) {
                // Another device drove the bus while this one sent: what the client's step
                // waits for will not come as sent, so the step ends here with the reason.
                PostFailure(weak, dvrerror::kDeviceRxNotEnded, EchoClashText(path_, *clash));
                return;
            }
            LookAgainForEcho(weak);
        }
    }

    // Bytes held for a late echo are judged when more bytes come or once the echo's wait is
    // over; with nothing more on the bus, only this look tells the client of the collision.
    void LookAgainForEcho(const std::weak_ptr<SerialPortDevice>& weak) {
        Post([weak] {
            auto self = weak.lock();
            if (!self || self->closed_) return;
            self->echoCheck_.expires_after(std::chrono::milliseconds(kLateEchoWaitMs + 100));
            self->echoCheck_.async_wait([weak](const asio::error_code& ec) {
                auto device = weak.lock();
                if (ec || !device || device->closed_ || !device->line_) return;
                if (auto clash = device->line_->TakeEchoClash()) {
                    device->Fail(dvrerror::kDeviceRxNotEnded, EchoClashText(device->path_, *clash));
                }
            });
        });
    }

    void WriteLoop(const std::weak_ptr<SerialPortDevice>& weak) {
        using Steady = std::chrono::steady_clock;
        std::vector<uint8_t> block;
        size_t at = 0;
        auto stalledSince = Steady::now();
        for (;;) {
            if (at == block.size()) {
                std::unique_lock<std::mutex> lock(mutex_);
                if (!block.empty()) {
                    queued_ -= block.size();
                    block.clear();
                    at = 0;
                }
                wake_.wait(lock, [&] { return stop_ || !queue_.empty() || draining_; });
                if (stop_) return;
                if (queue_.empty()) {
                    // Closing and everything is out: the line can go.
                    asio::post(io_, [weak] {
                        if (auto self = weak.lock()) self->Release();
                    });  // under the lock, which Release takes before it stops the threads
                    return;
                }
                block = std::move(queue_.front());
                queue_.pop_front();
                stalledSince = Steady::now();
            }
            const long n = line_->Write(block.data() + at, block.size() - at, kWriteSliceMs);
            if (n < 0) {
                PostFailure(weak, dvrerror::kDeviceTxNotEnded, "write: " + line_->Problem());
                return;
            }
            if (n > 0) {
                at += static_cast<size_t>(n);
                stalledSince = Steady::now();
            } else if (Steady::now() - stalledSince >
                       std::chrono::milliseconds(fdio::kWriteStallMs)) {
                PostFailure(weak, dvrerror::kDeviceTxNotEnded, "write: the line takes no data");
                return;
            }
            std::lock_guard<std::mutex> lock(mutex_);
            if (stop_) return;
        }
    }

    void PostFailure(const std::weak_ptr<SerialPortDevice>& weak, uint32_t code, std::string why) {
        Post([weak, code, why = std::move(why)] {
            if (auto self = weak.lock()) self->Fail(code, why);
        });
    }

    // Hands work to the I/O thread unless Release has begun: the device may be going away with
    // the I/O context itself.
    template <typename Handler>
    void Post(Handler handler) {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!stop_) asio::post(io_, std::move(handler));
    }

    void Fail(uint32_t code, const std::string& why) {
        if (closed_) {
            Release();
            return;
        }
        auto failed = std::move(callbacks_.failed);
        closed_ = true;
        callbacks_ = {};
        Release();
        if (failed) failed(code, why);
    }

    // Ends both threads (each is at most one short write away from seeing it) and drops the
    // line. Runs on the I/O thread, or in the destructor.
    void Release() {
        drain_.cancel();
        echoCheck_.cancel();
        if (!line_) return;
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stop_ = true;
            queue_.clear();
            queued_ = 0;
        }
        wake_.notify_one();
        line_->CancelWait();
        if (reader_.joinable()) reader_.join();
        if (writer_.joinable()) writer_.join();
        // No purge: what the writer handed over is still on its way out of the device.
        line_.reset();
    }

    asio::io_context& io_;
    std::unique_ptr<SerialLine> line_;
    const std::string path_;
    asio::steady_timer drain_;
    asio::steady_timer echoCheck_;  // a late look for a held echo's verdict
    Callbacks callbacks_;           // I/O thread only
    bool closed_ = false;           // I/O thread only
    std::thread reader_;
    std::thread writer_;
    mutable std::mutex mutex_;  // guards the queue and the flags below
    std::condition_variable wake_;
    std::deque<std::vector<uint8_t>> queue_;
    size_t queued_ = 0;
    bool draining_ = false;
    bool stop_ = false;
};

// The simulated bus as a serial line, so that what its line does (an echo, a collision) meets
// the daemon's own echo handling as a device's does: written bytes go onto the bus, what the
// bus sends back waits here to be read. I/O thread only; never waited on.
class SimulatedLine final : public SerialLine {
  public:
    explicit SimulatedLine(camsim::CameraBus& bus) : bus_(bus) {}
    Wake WaitForInput() override { return Wake::kReceived; }
    void CancelWait() override {}
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override {
        const size_t n = std::min(capacity, heard_.size());
        std::copy_n(heard_.begin(), n, buffer);
        heard_.erase(heard_.begin(), heard_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    long Write(const uint8_t* data, size_t length, uint32_t) override {
        bus_.Receive(data, length);
        return static_cast<long>(length);
    }
    void Purge() override { heard_.clear(); }
    std::string Problem() const override { return {}; }
    void Heard(const uint8_t* data, size_t length) {
        heard_.insert(heard_.end(), data, data + length);
    }

  private:
    camsim::CameraBus& bus_;
    std::deque<uint8_t> heard_;
};

// The bus answers synchronously inside Receive; answers are handed on from the I/O loop so
// that a client never hears back in the middle of its own write. Answers a camera gives late
// wait in a queue, by when they fall due, for one timer on the I/O loop. The echo of a line
// that has one is taken off as on a device's port (echo auto), and a collision fails the port.
class SimulatedBusDevice final : public PortDevice {
  public:
    SimulatedBusDevice(asio::io_context& io, camsim::CameraBus& bus)
        : io_(io), bus_(bus), state_(std::make_shared<State>(io)) {
        auto line = std::make_unique<SimulatedLine>(bus);
        state_->heard = line.get();
        state_->line = WithEcho(std::move(line), EchoMode::kAuto);
    }

    ~SimulatedBusDevice() override { Close(); }

    void Start(Callbacks callbacks) override {
        state_->callbacks = std::move(callbacks);
        bus_.SetTransmit([&io = io_, state = state_](const uint8_t* data, size_t n) {
            asio::post(
                io, [state, bytes = std::vector<uint8_t>(data, data + n)] { Hand(state, bytes); });
        });
        // Delays count from when the asking bytes came, in whole ms rounded up, so that an
        // answer never comes before its time and answers due in the same ms keep their order.
        bus_.SetClock([state = state_] { return state->receivedMs; });
        bus_.SetLateTransmit([weak = std::weak_ptr<State>(state_)](const uint8_t* data, size_t n,
                                                                   uint32_t delayMs) {
            auto state = weak.lock();
            if (!state) return;
            const Steady::time_point due(std::chrono::milliseconds(state->receivedMs + delayMs));
            state->late.emplace(due, std::vector<uint8_t>(data, data + n));
            ScheduleLate(state);
        });
        // A simulated line that goes away fails the port as a pulled-out adapter does; the
        // bytes the bus answered before it went are handed on first.
        bus_.SetLineGoneSink([&io = io_, state = state_] {
            asio::post(io, [state] {
                if (state->closed) return;
                auto failed = std::move(state->callbacks.failed);
                state->callbacks = {};
                if (failed) failed(dvrerror::kDeviceRxNotEnded, "read: the line went away");
            });
        });
    }

    void Write(std::vector<uint8_t> bytes) override {
        if (state_->closed) return;
        // What fell due before these bytes came goes first: their answers come after it.
        SendDue(state_);
        state_->receivedMs = static_cast<uint64_t>(
            std::chrono::ceil<std::chrono::milliseconds>(Steady::now().time_since_epoch()).count());
        state_->line->Write(bytes.data(), bytes.size(), 0);
    }

    size_t Queued() const override { return 0; }

    void Close() override {
        if (state_->closed) return;
        state_->closed = true;
        state_->callbacks = {};
        // Answers not yet given are lost with the line, as on a real bus nobody listens to.
        state_->late.clear();
        state_->timer.cancel();
        bus_.SetTransmit([](const uint8_t*, size_t) {});
        bus_.SetLateTransmit({});
        bus_.SetClock(SteadyMs);
        bus_.SetLineGoneSink({});
        // The next client starts with cameras that read frames again, on a line that is back.
        bus_.AbortTransfers();
        bus_.SetLine(bus_.Line());
    }

  private:
    using Steady = std::chrono::steady_clock;

    struct State {
        explicit State(asio::io_context& io) : timer(io) {}
        Callbacks callbacks;
        bool closed = false;
        uint64_t receivedMs = 0;
        // Equal times keep the order the cameras gave the answers in.
        std::multimap<Steady::time_point, std::vector<uint8_t>> late;
        asio::steady_timer timer;
        bool timerSet = false;
        std::unique_ptr<SerialLine> line;  // the bus behind the echo handling
        SimulatedLine* heard = nullptr;    // its innermost part, where the bus's bytes arrive
    };

    // Bytes the bus sent: through the echo handling to the client; a differing echo fails the
    // port with its reason, as on a device's.
    static void Hand(const std::shared_ptr<State>& state, const std::vector<uint8_t>& bytes) {
        if (state->closed) return;
        state->heard->Heard(bytes.data(), bytes.size());
        uint8_t buffer[1024];
        while (const size_t n = state->line->ReadAvailable(buffer, sizeof buffer)) {
            if (state->callbacks.data) state->callbacks.data(buffer, n);
        }
        if (auto clash = state->line->TakeEchoClash()) {
            auto failed = std::move(state->callbacks.failed);
            state->callbacks = {};
            if (failed) failed(dvrerror::kDeviceRxNotEnded, EchoClashText("(simulated)", *clash));
        }
    }

    static uint64_t SteadyMs() {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(Steady::now().time_since_epoch())
                .count());
    }

    // Hands on every late answer whose time has come, in order, through the I/O loop like
    // the answers given at once.
    static void SendDue(const std::shared_ptr<State>& state) {
        while (!state->late.empty() && state->late.begin()->first <= Steady::now()) {
            asio::post(
                state->timer.get_executor(),
                [state, bytes = std::move(state->late.begin()->second)] { Hand(state, bytes); });
            state->late.erase(state->late.begin());
        }
    }

    // Sets the timer for the earliest late answer (one camera's answers fall due in order, but
    // another camera's may fall due before them). Setting it again cancels the wait before.
    static void ScheduleLate(const std::shared_ptr<State>& state) {
        if (state->late.empty()) return;
        const Steady::time_point due = state->late.begin()->first;
        if (state->timerSet && state->timer.expiry() <= due) return;
        state->timerSet = true;
        state->timer.expires_at(due);
        state->timer.async_wait([weak = std::weak_ptr<State>(state)](const asio::error_code& ec) {
            auto state = weak.lock();
            if (ec || !state || state->closed) return;  // cancelled: a newer wait took over
            state->timerSet = false;
            SendDue(state);
            ScheduleLate(state);
        });
    }

    asio::io_context& io_;
    camsim::CameraBus& bus_;
    std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<PortDevice> OpenSerialPortDevice(asio::io_context& io, const std::string& path,
                                                 const LineSettings& line, std::string* error,
                                                 const BusOptions& bus) {
    auto opened = OpenSerialLine(path, line, bus, error);
    if (!opened) return nullptr;
    return std::make_shared<SerialPortDevice>(io, std::move(opened), path);
}

std::shared_ptr<PortDevice> OpenSimulatedBusDevice(asio::io_context& io, camsim::CameraBus& bus) {
    return std::make_shared<SimulatedBusDevice>(io, bus);
}

}  // namespace kes::dvrd
