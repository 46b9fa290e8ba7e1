#include "dvrd/PortDevice.h"

#include <termios.h>

#include <chrono>
#include <deque>

#include "dvr/SerialPortCtrl.h"

namespace kes::dvrd {
namespace {

// Bytes still queued for a line that is being closed get this long to go out.
constexpr std::chrono::milliseconds kDrainOnClose{2000};
constexpr size_t kReadChunk = 1024;

class SerialPortDevice final : public PortDevice,
                               public std::enable_shared_from_this<SerialPortDevice> {
  public:
    SerialPortDevice(asio::io_context& io, std::unique_ptr<SerialDevice> device)
        : device_(std::move(device)), stream_(io, device_->NativeHandle()), drain_(io) {}

    ~SerialPortDevice() override { Release(); }

    void Start(Callbacks callbacks) override {
        callbacks_ = std::move(callbacks);
        ReadNext();
    }

    void Write(std::vector<uint8_t> bytes) override {
        if (closed_ || bytes.empty()) return;
        queued_ += bytes.size();
        queue_.push_back(std::move(bytes));
        if (!writing_) WriteNext();
    }

    size_t Queued() const override { return queued_; }

    void Close() override {
        if (closed_) return;
        closed_ = true;
        callbacks_ = {};
        if (!writing_) {
            Release();
            return;
        }
        drain_.expires_after(kDrainOnClose);
        drain_.async_wait([self = shared_from_this()](const asio::error_code& ec) {
            if (!ec) self->Release();
        });
    }

  private:
    void ReadNext() {
        stream_.async_read_some(asio::buffer(buffer_), [self = shared_from_this()](
                                                           const asio::error_code& ec, size_t n) {
            if (self->closed_ || !self->stream_.is_open()) return;
            if (ec) {
                self->Fail(dvrerror::kDeviceRxNotEnded, "read: " + ec.message());
                return;
            }
            if (self->callbacks_.data) self->callbacks_.data(self->buffer_.data(), n);
            if (!self->closed_) self->ReadNext();
        });
    }

    void WriteNext() {
        if (queue_.empty()) {
            writing_ = false;
            if (closed_) Release();
            return;
        }
        writing_ = true;
        asio::async_write(stream_, asio::buffer(queue_.front()),
                          [self = shared_from_this()](const asio::error_code& ec, size_t) {
                              // Release() may have emptied the queue meanwhile.
                              if (!self->queue_.empty()) {
                                  self->queued_ -= self->queue_.front().size();
                                  self->queue_.pop_front();
                              }
                              if (ec || !self->stream_.is_open()) {
                                  self->writing_ = false;
                                  self->Fail(dvrerror::kDeviceTxNotEnded,
                                             "write: " + (ec ? ec.message() : "closed"));
                                  return;
                              }
                              self->WriteNext();
                          });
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

    void Release() {
        drain_.cancel();
        if (stream_.is_open()) {
            asio::error_code ignored;
            stream_.cancel(ignored);
            stream_.release();  // the descriptor belongs to device_
        }
        device_.reset();
        queue_.clear();
        queued_ = 0;
    }

    std::unique_ptr<SerialDevice> device_;
    asio::posix::stream_descriptor stream_;
    asio::steady_timer drain_;
    Callbacks callbacks_;
    std::array<uint8_t, kReadChunk> buffer_{};
    std::deque<std::vector<uint8_t>> queue_;
    size_t queued_ = 0;
    bool writing_ = false;
    bool closed_ = false;
};

// The bus answers synchronously inside Receive; answers are handed on from the I/O loop so
// that a client never hears back in the middle of its own write.
class SimulatedBusDevice final : public PortDevice {
  public:
    SimulatedBusDevice(asio::io_context& io, camsim::CameraBus& bus)
        : io_(io), bus_(bus), state_(std::make_shared<State>()) {}

    ~SimulatedBusDevice() override { Close(); }

    void Start(Callbacks callbacks) override {
        state_->callbacks = std::move(callbacks);
        bus_.SetTransmit([&io = io_, state = state_](const uint8_t* data, size_t n) {
            asio::post(io, [state, bytes = std::vector<uint8_t>(data, data + n)] {
                if (state->callbacks.data) state->callbacks.data(bytes.data(), bytes.size());
            });
        });
    }

    void Write(std::vector<uint8_t> bytes) override {
        if (!state_->closed) bus_.Receive(bytes.data(), bytes.size());
    }

    size_t Queued() const override { return 0; }

    void Close() override {
        if (state_->closed) return;
        state_->closed = true;
        state_->callbacks = {};
        bus_.SetTransmit([](const uint8_t*, size_t) {});
        // The next client starts with cameras that read frames again.
        bus_.AbortTransfers();
    }

  private:
    struct State {
        Callbacks callbacks;
        bool closed = false;
    };
    asio::io_context& io_;
    camsim::CameraBus& bus_;
    std::shared_ptr<State> state_;
};

}  // namespace

std::shared_ptr<PortDevice> OpenSerialPortDevice(asio::io_context& io, const std::string& path,
                                                 const LineSettings& line, std::string* error) {
    auto device = SerialDevice::Open(path, line, error);
    if (!device) return nullptr;
    // With VMIN 0 a terminal reads 0 bytes when it has none, which event-driven reading takes
    // for the end of the line; VMIN 1 makes "nothing yet" EAGAIN, and 0 a real hang-up.
    termios tio{};
    if (tcgetattr(device->NativeHandle(), &tio) == 0) {
        tio.c_cc[VMIN] = 1;
        tio.c_cc[VTIME] = 0;
        tcsetattr(device->NativeHandle(), TCSANOW, &tio);
    }
    return std::make_shared<SerialPortDevice>(io, std::move(device));
}

std::shared_ptr<PortDevice> OpenSimulatedBusDevice(asio::io_context& io, camsim::CameraBus& bus) {
    return std::make_shared<SimulatedBusDevice>(io, bus);
}

}  // namespace kes::dvrd
