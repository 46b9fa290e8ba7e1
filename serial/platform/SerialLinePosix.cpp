// termios form of the local serial line.
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include "serial/DirectedLine.h"
#include "serial/FdIo.h"
#include "serial/SerialLine.h"
#include "serial/platform/DirectionPosix.h"
#include "serial/platform/TermiosOpen.h"

namespace kes {
namespace {

std::string SystemText(int err) { return std::strerror(err); }

// A terminal line that owns two descriptors: the port, and an eventfd whose only use is to wake
// WaitForInput. Reading and writing report failure by their return value or by 0, and leave the
// words for it in problem_, which has a mutex so that Problem can be called from another thread.
class PosixSerialLine final : public SerialLine {
  public:
    PosixSerialLine(int fd, int cancelFd, std::string path)
        : fd_(fd), cancelFd_(cancelFd), path_(std::move(path)) {}

    ~PosixSerialLine() override {
        // The exclusive flag outlives this descriptor while someone else holds the line open
        // (a pty's master does): clear it so that the next open succeeds.
        CloseExclusiveTerminal(fd_);
        ::close(cancelFd_);
    }

    Wake WaitForInput() override {
        for (;;) {
            // Polling both descriptors without a time-out lets the wait sleep until there is
            // input, a hang-up or a cancel.
            pollfd p[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
            const int ready = ::poll(p, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                SetProblem("Waiting for input from serial port " + path_ +
                           " failed: " + SystemText(errno));
                return Wake::kLost;
            }
            // Looked at first, so a cancel wins over input that is ready too. The counter is never
            // read back, so once cancelled, each later wait returns kCancelled as well.
            if (p[1].revents != 0) return Wake::kCancelled;
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // Bytes that came before the hang-up are still read; then the line is lost.
                int waiting = 0;
                // With bytes left the caller is sent to read them; the hang-up is still there at
                // the next wait, which reports the loss once the queue is empty.
                if (::ioctl(fd_, FIONREAD, &waiting) == 0 && waiting > 0) return Wake::kReceived;
                SetProblem("Serial port " + path_ +
                           " hung up: the adapter was removed or the line closed");
                return Wake::kLost;
            }
            if (p[0].revents & POLLIN) return Wake::kReceived;
        }
    }

    void CancelWait() override {
        const uint64_t one = 1;
        // An eventfd counter only fails to take a write when it is about to overflow, and
        // then it is readable already.
        (void)!::write(cancelFd_, &one, sizeof one);
    }

    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override {
        int waiting = 0;
        // Asking for the count first means that an empty queue returns 0 without a read that might
        // block.
        if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
        ssize_t n;
        do {
            n = ::read(fd_, buffer, capacity);
        } while (n < 0 && errno == EINTR);
        if (n > 0) return static_cast<size_t>(n);
        // No data is not a failure. A real one also returns 0, and only the recorded problem tells
        // them apart.
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SetProblem("Reading serial port " + path_ + " failed: " + SystemText(errno));
        }
        return 0;
    }

    long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) override {
        using Steady = std::chrono::steady_clock;
        const uint32_t limitMs = timeoutMs != 0 ? timeoutMs : fdio::kWriteStallMs;
        // One deadline covers the whole call and does not move when bytes go out: with 200 ms
        // allowed and 150 gone, the next poll waits 50 at most.
        const auto deadline = Steady::now() + std::chrono::milliseconds(limitMs);
        size_t done = 0;
        while (done < length) {
            const ssize_t n = ::write(fd_, data + done, length - done);
            if (n > 0) {
                done += static_cast<size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
                SetProblem("Writing to serial port " + path_ + " failed: " + SystemText(errno));
                // Bytes already accepted are reported rather than the error, so -1 means that none
                // were taken; the problem is recorded in both cases.
                return done == 0 ? -1 : static_cast<long>(done);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
            // Running out of time is no error: the caller gets the count so far, which may be 0,
            // and no problem is set.
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLOUT, 0};
            // The result is not examined further: after readiness, a time-out or a signal the loop
            // tries the write again, and that or the deadline decides.
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        }
        return static_cast<long>(done);
    }

    // Drops both the input not yet read and the output not yet sent.
    void Purge() override { ::tcflush(fd_, TCIOFLUSH); }

    std::string Problem() const override {
        std::lock_guard<std::mutex> lock(problemMutex_);
        return problem_;
    }

  private:
    void SetProblem(std::string text) {
        std::lock_guard<std::mutex> lock(problemMutex_);
        problem_ = std::move(text);
    }

    const int fd_;
    const int cancelFd_;
    const std::string path_;
    mutable std::mutex problemMutex_;
    std::string problem_;
};

}  // namespace

std::unique_ptr<SerialLine> OpenLocalSerialLine(const std::string& name, const LineSettings& line,
                                                const Direction& direction, std::string* error) {
    const int fd = OpenExclusiveTerminal(name, line, error);
    if (fd < 0) return nullptr;
    // Non-blocking, so that CancelWait can never hang in its write.
    const int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        *error = "Cannot make the wait for serial port " + name + ": " + SystemText(errno);
        // No line object owns the port yet, so it has to be closed by hand here.
        CloseExclusiveTerminal(fd);
        return nullptr;
    }
    // From here on the line object owns both descriptors and closes them.
    auto opened = std::make_unique<PosixSerialLine>(fd, cancelFd, name);
    // The signals use the same descriptor without owning it, so they must be destroyed before the
    // line that closes it.
    return WithDirection(std::move(opened), TerminalDirectionSignals(fd), direction, name, error);
}

}  // namespace kes
