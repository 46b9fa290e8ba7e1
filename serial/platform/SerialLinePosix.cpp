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

#include "serial/FdIo.h"
#include "serial/SerialLine.h"
#include "serial/platform/TermiosBaud.h"

namespace kes {
namespace {

std::string SystemText(int err) { return std::strerror(err); }

std::string OpenFailureText(const std::string& path, int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return "Serial port " + path + " does not exist: check the device name";
        case EACCES:
        case EPERM:
            return "No permission to open serial port " + path +
                   ": add the user to the device's group (often 'dialout')";
        case EBUSY:
        case EWOULDBLOCK:
            return "Serial port " + path + " is busy: another program is using it";
        default:
            return "Cannot open serial port " + path + ": " + SystemText(err);
    }
}

class PosixSerialLine final : public SerialLine {
  public:
    PosixSerialLine(int fd, int cancelFd, std::string path)
        : fd_(fd), cancelFd_(cancelFd), path_(std::move(path)) {}

    ~PosixSerialLine() override {
        // The exclusive flag outlives this descriptor while someone else holds the line open
        // (a pty's master does): clear it so that the next open succeeds.
        ::ioctl(fd_, TIOCNXCL);
        ::close(fd_);
        ::close(cancelFd_);
    }

    Wake WaitForInput() override {
        for (;;) {
            pollfd p[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
            const int ready = ::poll(p, 2, -1);
            if (ready < 0) {
                if (errno == EINTR) continue;
                SetProblem("Waiting for input from serial port " + path_ +
                           " failed: " + SystemText(errno));
                return Wake::kLost;
            }
            if (p[1].revents != 0) return Wake::kCancelled;
            if (p[0].revents & (POLLHUP | POLLERR | POLLNVAL)) {
                // Bytes that came before the hang-up are still read; then the line is lost.
                int waiting = 0;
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
        if (::ioctl(fd_, FIONREAD, &waiting) != 0 || waiting <= 0) return 0;
        ssize_t n;
        do {
            n = ::read(fd_, buffer, capacity);
        } while (n < 0 && errno == EINTR);
        if (n > 0) return static_cast<size_t>(n);
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            SetProblem("Reading serial port " + path_ + " failed: " + SystemText(errno));
        }
        return 0;
    }

    long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) override {
        using Steady = std::chrono::steady_clock;
        const uint32_t limitMs = timeoutMs != 0 ? timeoutMs : fdio::kWriteStallMs;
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
                return done == 0 ? -1 : static_cast<long>(done);
            }
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now());
            if (left.count() <= 0) break;
            pollfd p{fd_, POLLOUT, 0};
            if (::poll(&p, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) break;
        }
        return static_cast<long>(done);
    }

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
                                                std::string* error) {
    const uint32_t baud = line.baud;
    speed_t rate = B0;
    if (!BaudCode(baud, &rate)) {
        *error = "Unsupported baud rate " + std::to_string(baud) + " for serial port " + name;
        return nullptr;
    }
    if (std::string bad = CheckLineSettings(line); !bad.empty()) {
        *error = bad + " (serial port " + name + ")";
        return nullptr;
    }
    const int fd = ::open(name.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = OpenFailureText(name, errno);
        return nullptr;
    }
    auto fail = [&](std::string text, bool exclusive = false) {
        if (exclusive) ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        *error = std::move(text);
        return nullptr;
    };
    if (!::isatty(fd)) return fail(name + " is not a serial port (not a terminal device)");
    // TIOCEXCL keeps other programs out, but not root; the advisory lock also keeps out a
    // second opener that runs as root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(OpenFailureText(name, errno));
    if (::ioctl(fd, TIOCEXCL) != 0) {
        return fail("Cannot take serial port " + name + " for exclusive use: " + SystemText(errno));
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return fail("Cannot read the line settings of " + name + ": " + SystemText(errno), true);
    }
    // A binary line, as a COM port always is; then the link's own settings. Hardware
    // handshake and the modem lines keep what the device had.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[line.dataBits - 5] | CREAD | CLOCAL;
    if (line.parity != 'N') tio.c_cflag |= PARENB;
    if (line.parity == 'O') tio.c_cflag |= PARODD;
    if (line.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    ::cfsetispeed(&tio, rate);
    ::cfsetospeed(&tio, rate);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        return fail("Cannot apply the line settings to " + name + ": " + SystemText(errno), true);
    }
    ::tcflush(fd, TCIOFLUSH);
    const int cancelFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (cancelFd < 0) {
        return fail("Cannot make the wait for serial port " + name + ": " + SystemText(errno),
                    true);
    }
    return std::make_unique<PosixSerialLine>(fd, cancelFd, name);
}

}  // namespace kes
