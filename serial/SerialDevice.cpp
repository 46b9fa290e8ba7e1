// termios implementation of SerialDevice.
#include "serial/SerialDevice.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/FdIo.h"
#include "serial/platform/TermiosBaud.h"

namespace kes {
namespace {

std::string SystemText(int err) { return std::strerror(err); }

std::string OpenFailureText(const std::string& path, int err) {
    switch (err) {
        case ENOENT:
        case ENXIO:
        case ENODEV:
            return "Serial device " + path + " does not exist: check the device name";
        case EACCES:
        case EPERM:
            return "No permission to open serial device " + path +
                   ": add the user to the device's group (often 'dialout')";
        case EBUSY:
            return "Serial device " + path + " is busy: another program is using it";
        default:
            return "Cannot open serial device " + path + ": " + SystemText(err);
    }
}

}  // namespace

std::string CheckLineSettings(const LineSettings& line) {
    speed_t code;
    if (!BaudCode(line.baud, &code)) {
        return "Unsupported baud rate " + std::to_string(line.baud) +
               ": use 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 "
               "or 921600";
    }
    if (line.dataBits < 5 || line.dataBits > 8) {
        return "Unsupported data bits " + std::to_string(line.dataBits) + ": use 5 to 8";
    }
    if (line.parity != 'N' && line.parity != 'O' && line.parity != 'E') {
        return std::string("Unsupported parity '") + line.parity + "': use N, O or E";
    }
    if (line.stopBits != 1 && line.stopBits != 2) {
        return "Unsupported stop bits " + std::to_string(line.stopBits) + ": use 1 or 2";
    }
    return {};
}

std::unique_ptr<SerialDevice> SerialDevice::Open(const std::string& path, const LineSettings& line,
                                                 std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (std::string bad = CheckLineSettings(line); !bad.empty()) {
        *error = bad;
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = OpenFailureText(path, errno);
        return nullptr;
    }
    auto fail = [&](std::string text) {
        ::close(fd);
        *error = std::move(text);
        return nullptr;
    };
    if (!::isatty(fd)) {
        return fail(path + " is not a serial device (not a terminal)");
    }
    // TIOCEXCL keeps other programs out, but not root; the advisory lock also keeps out any
    // second user of this class, root or not.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        return fail(err == EWOULDBLOCK
                        ? OpenFailureText(path, EBUSY)
                        : "Cannot lock serial device " + path + ": " + SystemText(err));
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
        return fail("Cannot take serial device " + path +
                    " for exclusive use: " + SystemText(errno));
    }

    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        const int err = errno;
        ::ioctl(fd, TIOCNXCL);
        return fail("Cannot read the line settings of " + path + ": " + SystemText(err));
    }
    ::cfmakeraw(&tio);
    speed_t code = B19200;
    BaudCode(line.baud, &code);
    ::cfsetispeed(&tio, code);
    ::cfsetospeed(&tio, code);
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    tio.c_cflag |= kSizes[line.dataBits - 5] | CLOCAL | CREAD;
    if (line.parity != 'N') tio.c_cflag |= PARENB;
    if (line.parity == 'O') tio.c_cflag |= PARODD;
    if (line.stopBits == 2) tio.c_cflag |= CSTOPB;
    tio.c_iflag &= ~(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        const int err = errno;
        ::ioctl(fd, TIOCNXCL);
        return fail("Cannot apply the line settings to " + path + ": " + SystemText(err));
    }
    ::tcflush(fd, TCIOFLUSH);
    return std::unique_ptr<SerialDevice>(new SerialDevice(fd, path));
}

SerialDevice::~SerialDevice() {
    // The exclusive flag outlives this descriptor while anyone else holds the line open (the
    // pty master's owner does): clear it so the next Open succeeds.
    ::ioctl(fd_, TIOCNXCL);
    ::close(fd_);
}

long SerialDevice::Read(uint8_t* buffer, size_t capacity, int timeoutMs) {
    return fdio::Read(fd_, buffer, capacity, timeoutMs, "serial device " + path_, &lastError_);
}

long SerialDevice::Write(const uint8_t* data, size_t length) {
    return fdio::Write(fd_, data, length, "serial device " + path_, &lastError_);
}

}  // namespace kes
