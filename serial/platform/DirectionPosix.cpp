/*
 * Controls the direction of an RS-485 line through an open terminal descriptor, either by
 * switching RTS and draining from here or by handing the work to the kernel driver. Each operation
 * returns an empty string on success and the reason otherwise. The object borrows the descriptor
 * and uses it once more when destroyed.
 */
#include "serial/platform/DirectionPosix.h"

#include <sys/ioctl.h>
#include <termios.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <thread>

namespace kes {
namespace {

std::string SystemText(int err) { return std::strerror(err); }

class TerminalSignals final : public DirectionSignals {
  public:
    explicit TerminalSignals(int fd) : fd_(fd) {}

    ~TerminalSignals() override {
        // The mode stays with the device after close: the next user gets it as it was.
        if (saved_) ::ioctl(fd_, TIOCSRS485, &*saved_);
    }

    std::string SetRts(bool high) override {
        const int bits = TIOCM_RTS;
        if (::ioctl(fd_, high ? TIOCMBIS : TIOCMBIC, &bits) != 0) return SystemText(errno);
        return {};
    }

    std::string Drain() override {
        int rc;
        // A signal can interrupt the drain while bytes are still going out; turning the direction
        // then would cut them off.
        do {
            rc = ::tcdrain(fd_);
        } while (rc != 0 && errno == EINTR);
        return rc == 0 ? std::string() : SystemText(errno);
    }

    void Pause(uint32_t ms) override { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

    std::string SetDriverMode(const Direction& direction) override {
        serial_rs485 current{};
        if (::ioctl(fd_, TIOCGRS485, &current) != 0) return SystemText(errno);
        serial_rs485 wanted = KernelRs485For(direction, current);
        if (::ioctl(fd_, TIOCSRS485, &wanted) != 0) return SystemText(errno);
        // Saved before the check below, so the destructor restores the old mode even when the
        // driver kept RS-485 off.
        saved_ = current;
        // The driver answers with what it made of the request.
        if ((wanted.flags & SER_RS485_ENABLED) == 0) return "the driver kept RS-485 off";
        return {};
    }

  private:
    const int fd_;
    std::optional<serial_rs485> saved_;
};

}  // namespace

serial_rs485 KernelRs485For(const Direction& direction, const serial_rs485& current) {
    // Starting from the current settings keeps the flags and fields not set here.
    serial_rs485 rs = current;
    rs.flags &= ~(SER_RS485_RTS_ON_SEND | SER_RS485_RTS_AFTER_SEND | SER_RS485_RX_DURING_TX);
    rs.flags |= SER_RS485_ENABLED;
    // Exactly one of the two is set: RTS is high either while sending or after it.
    rs.flags |= direction.rtsOnSend ? SER_RS485_RTS_ON_SEND : SER_RS485_RTS_AFTER_SEND;
    rs.delay_rts_before_send = direction.delayBeforeMs;
    rs.delay_rts_after_send = direction.delayAfterMs;
    return rs;
}

std::unique_ptr<DirectionSignals> TerminalDirectionSignals(int fd) {
    return std::make_unique<TerminalSignals>(fd);
}

}  // namespace kes
