/*
 * Moves bytes through a non-blocking descriptor, using poll to wait. Read polls first and then
 * reads once, so it may return fewer bytes than asked for. Write tries first and polls only when
 * the descriptor takes nothing, looping until all bytes are out. Both return -1 with a message on
 * failure.
 */
#include "serial/FdIo.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace kes::fdio {
namespace {

// A negative timeout becomes 0, so this never waits forever. A signal restarts the wait with the
// full timeout.
int PollOnce(int fd, short events, int timeoutMs) {
    pollfd p{fd, events, 0};
    int ready;
    do {
        ready = ::poll(&p, 1, timeoutMs < 0 ? 0 : timeoutMs);
    } while (ready < 0 && errno == EINTR);
    return ready;
}

}  // namespace

long Read(int fd, uint8_t* buffer, size_t capacity, int timeoutMs, const std::string& what,
          std::string* error) {
    // A zero-length read would return 0 and be taken for a hang-up below.
    if (capacity == 0) return 0;
    const int ready = PollOnce(fd, POLLIN, timeoutMs);
    if (ready < 0) {
        *error = "Waiting for input from " + what + " failed: " + std::strerror(errno);
        return -1;
    }
    if (ready == 0) return 0;
    ssize_t n;
    do {
        n = ::read(fd, buffer, capacity);
    } while (n < 0 && errno == EINTR);
    if (n > 0) return static_cast<long>(n);
    // Readiness can be gone by the time of the read; that counts as a timeout.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
    // Readable with nothing to read is the other end gone.
    *error = n == 0 || errno == EIO ? what + " hung up"
                                    : "Reading " + what + " failed: " + std::strerror(errno);
    return -1;
}

long Write(int fd, const uint8_t* data, size_t length, const std::string& what,
           std::string* error) {
    size_t done = 0;
    while (done < length) {
        const ssize_t n = ::write(fd, data + done, length - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = errno == EIO ? what + " hung up"
                                  : "Writing to " + what + " failed: " + std::strerror(errno);
            return -1;
        }
        // The limit applies to each stall, not to the whole write: accepted bytes start it afresh.
        const int ready = PollOnce(fd, POLLOUT, kWriteStallMs);
        if (ready == 0) {
            *error = what + " takes no more output: check that the other end is reading";
            return -1;
        }
        if (ready < 0) {
            *error = "Waiting to write to " + what + " failed: " + std::strerror(errno);
            return -1;
        }
    }
    return static_cast<long>(done);
}

}  // namespace kes::fdio
