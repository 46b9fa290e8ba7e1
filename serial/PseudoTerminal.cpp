/*
 * Creates a pseudo-terminal pair and reads and writes its master end through fdio. Open works in a
 * fixed order: grant and unlock the slave, get its name, then open it and set it raw. The object
 * is built only once every step has succeeded, and from then on it owns both descriptors.
 */
#include "serial/PseudoTerminal.h"

#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "serial/FdIo.h"

namespace kes {

std::unique_ptr<PseudoTerminal> PseudoTerminal::Open(std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (master < 0) {
        *error = std::string("Cannot open a pseudo-terminal: ") + std::strerror(errno);
        return nullptr;
    }
    // The message is built before the closes, which could change errno. Until the slave is open,
    // keeper stays -1 and only the master is closed.
    auto fail = [&](const char* what, int keeper = -1) {
        *error = std::string(what) + ": " + std::strerror(errno);
        if (keeper >= 0) ::close(keeper);
        ::close(master);
        return nullptr;
    };
    if (::grantpt(master) != 0) return fail("Cannot grant the pseudo-terminal");
    if (::unlockpt(master) != 0) return fail("Cannot unlock the pseudo-terminal");
    char name[128];
    if (::ptsname_r(master, name, sizeof name) != 0) {
        return fail("Cannot name the pseudo-terminal");
    }
    // The current flags are read first so that adding O_NONBLOCK keeps the others; without it,
    // fdio's write could block past its stall limit.
    const int flags = ::fcntl(master, F_GETFL);
    if (flags < 0 || ::fcntl(master, F_SETFL, flags | O_NONBLOCK) != 0) {
        return fail("Cannot make the pseudo-terminal non-blocking");
    }
    const int keeper = ::open(name, O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (keeper < 0) return fail("Cannot open the pseudo-terminal's line");
    // Raw from the start: bytes written before a user has opened the line must not be echoed
    // or translated.
    termios tio{};
    if (::tcgetattr(keeper, &tio) != 0) return fail("Cannot read the line settings", keeper);
    ::cfmakeraw(&tio);
    if (::tcsetattr(keeper, TCSANOW, &tio) != 0) {
        return fail("Cannot set the line to raw mode", keeper);
    }
    return std::unique_ptr<PseudoTerminal>(new PseudoTerminal(master, keeper, name));
}

PseudoTerminal::~PseudoTerminal() {
    ::close(keeper_);
    ::close(master_);
}

// A return of 0 is a timeout and leaves lastError_ as it was, so read it only after -1.
long PseudoTerminal::Read(uint8_t* buffer, size_t capacity, int timeoutMs) {
    return fdio::Read(master_, buffer, capacity, timeoutMs, "the pseudo-terminal", &lastError_);
}

long PseudoTerminal::Write(const uint8_t* data, size_t length) {
    return fdio::Write(master_, data, length, "the pseudo-terminal", &lastError_);
}

}  // namespace kes
