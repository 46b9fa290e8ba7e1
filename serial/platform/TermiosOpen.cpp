/*
 * Turns a device path and line settings into an open, configured descriptor, or into -1 and a
 * message the user can act on. The settings are checked before the device is touched, then the
 * line is claimed, and only then reconfigured, so a line held by someone else keeps its settings.
 * Once the open has succeeded, each failure leaves through one lambda that undoes the claim.
 */
#include "serial/platform/TermiosOpen.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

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
        // From flock() with LOCK_NB, when another descriptor holds the lock.
        case EWOULDBLOCK:
            return "Serial port " + path + " is busy: another program is using it";
        default:
            return "Cannot open serial port " + path + ": " + SystemText(err);
    }
}

}  // namespace

int OpenExclusiveTerminal(const std::string& path, const LineSettings& line, std::string* error) {
    if (std::string bad = CheckLineSettings(line); !bad.empty()) {
        *error = bad + " (serial port " + path + ")";
        return -1;
    }
    // O_NOCTTY keeps the line from becoming the process's controlling terminal; O_NONBLOCK keeps
    // the open from waiting for carrier.
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        *error = OpenFailureText(path, errno);
        return -1;
    }
    // Callers build the text from errno before the ioctl and close here can change it. `exclusive`
    // is passed only once TIOCEXCL has succeeded: clearing it after a failed flock would strip the
    // other holder's flag.
    auto fail = [&](std::string text, bool exclusive = false) {
        if (exclusive) ::ioctl(fd, TIOCNXCL);
        ::close(fd);
        *error = std::move(text);
        return -1;
    };
    if (!::isatty(fd)) return fail(path + " is not a serial port (not a terminal device)");
    // TIOCEXCL keeps other programs out, but not root; the advisory lock also keeps out a
    // second opener that runs as root.
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return fail(OpenFailureText(path, errno));
    if (::ioctl(fd, TIOCEXCL) != 0) {
        return fail("Cannot take serial port " + path + " for exclusive use: " + SystemText(errno));
    }
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
        return fail("Cannot read the line settings of " + path + ": " + SystemText(errno), true);
    }
    // A binary line, as a COM port always is; then the link's own settings.
    tio.c_iflag &=
        ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
    tio.c_oflag &= ~OPOST;
    tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
    // CSIZE is a multi-bit field, so the old size must go before a new one is ORed in.
    tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB);
    static constexpr tcflag_t kSizes[] = {CS5, CS6, CS7, CS8};
    // Needs dataBits from 5 to 8: 8 gives index 3, CS8.
    tio.c_cflag |= kSizes[line.dataBits - 5] | CREAD | CLOCAL;
    // PARENB alone means even parity; 'O' adds PARODD.
    if (line.parity != 'N') tio.c_cflag |= PARENB;
    if (line.parity == 'O') tio.c_cflag |= PARODD;
    if (line.stopBits == 2) tio.c_cflag |= CSTOPB;
    // With both at 0, read() never waits for bytes.
    tio.c_cc[VMIN] = 0;
    tio.c_cc[VTIME] = 0;
    speed_t rate = B19200;
    BaudCode(line.baud, &rate);
    ::cfsetispeed(&tio, rate);
    ::cfsetospeed(&tio, rate);
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
        return fail("Cannot apply the line settings to " + path + ": " + SystemText(errno), true);
    }
    ::tcflush(fd, TCIOFLUSH);
    return fd;
}

// The ioctl needs the descriptor still open; the close then releases the advisory lock.
void CloseExclusiveTerminal(int fd) {
    ::ioctl(fd, TIOCNXCL);
    ::close(fd);
}

}  // namespace kes
