#include "serial/net/NetLine.h"

#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "serial/FdIo.h"

namespace kes::net {
namespace {

constexpr size_t kReadChunk = 4096;
constexpr char kTakesNoData[] = "the server takes no data (time-out)";

int MsLeft(Steady::time_point deadline) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
    return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 60000));
}

std::string SystemText(int err) { return std::strerror(err); }

// A reset or a broken pipe is the server going away, which is how a user would put it.
std::string TransferText(int err) {
    if (err == ECONNRESET || err == EPIPE) return "the server closed the connection";
    return SystemText(err);
}

}  // namespace

bool SplitHostPort(const std::string& url, const std::string& rest, HostPort* out,
                   std::string* error) {
    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        const size_t close = rest.find(']');
        if (close == std::string::npos || close + 1 >= rest.size() || rest[close + 1] != ':') {
            *error = "Bad serial URL " + url + ": write it as scheme://HOST:PORT";
            return false;
        }
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
    } else {
        const size_t colon = rest.rfind(':');
        if (colon == std::string::npos || rest.find(':') != colon) {
            *error = "Bad serial URL " + url + ": write it as scheme://HOST:PORT";
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (host.empty() || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
        *error = "Bad serial URL " + url + ": it needs a host and a TCP port 1 to 65535";
        return false;
    }
    out->host = host;
    out->port = port;
    return true;
}

int ConnectTcp(const std::string& url, const HostPort& where, Steady::time_point deadline,
               std::string* error) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const int looked = ::getaddrinfo(where.host.c_str(), where.port.c_str(), &hints, &found);
    if (looked != 0) {
        *error = "Cannot reach " + url + ": host " + where.host + " is not known (" +
                 ::gai_strerror(looked) + ")";
        return -1;
    }
    std::string last = "no address";
    for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
        const int fd =
            ::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            last = SystemText(errno);
            continue;
        }
        int rc = ::connect(fd, a->ai_addr, a->ai_addrlen);
        int err = rc == 0 ? 0 : errno;
        if (rc != 0 && err == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            int ready;
            do {
                ready = ::poll(&p, 1, MsLeft(deadline));
            } while (ready < 0 && errno == EINTR);
            if (ready == 0) {
                ::close(fd);
                ::freeaddrinfo(found);
                *error = "Cannot reach " + url + ": no answer to the connection within the " +
                         "time-out (is the host up and the port open?)";
                return -1;
            }
            socklen_t size = sizeof err;
            if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &size) != 0) err = errno;
        }
        if (err == 0) {
            ::freeaddrinfo(found);
            const int one = 1;
            ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
            return fd;
        }
        last = err == ECONNREFUSED ? "connection refused (nothing listens on that port)"
                                   : SystemText(err);
        ::close(fd);
    }
    ::freeaddrinfo(found);
    *error = "Cannot reach " + url + ": " + last;
    return -1;
}

bool WaitReadable(int fd, Steady::time_point deadline) {
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, MsLeft(deadline));
        if (ready > 0) return true;
        if (ready == 0) return false;
        if (errno != EINTR) return true;  // the read that follows tells what went wrong
    }
}

bool WriteAll(int fd, const uint8_t* data, size_t length, Steady::time_point deadline,
              std::string* error, size_t* sent) {
    size_t ignored = 0;
    size_t& done = sent != nullptr ? *sent : ignored;
    done = 0;
    while (done < length) {
        const ssize_t n = ::send(fd, data + done, length - done, MSG_NOSIGNAL);
        if (n > 0) {
            done += static_cast<size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            *error = TransferText(errno);
            return false;
        }
        if (MsLeft(deadline) == 0) {
            *error = kTakesNoData;
            return false;
        }
        pollfd p{fd, POLLOUT, 0};
        ::poll(&p, 1, MsLeft(deadline));
    }
    return true;
}

int MakeCancelFd(const std::string& url, std::string* error) {
    const int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (fd < 0) *error = "Cannot make the wait for " + url + ": " + SystemText(errno);
    return fd;
}

NetLine::NetLine(int fd, int cancelFd, std::string url, std::unique_ptr<LineProtocol> protocol)
    : fd_(fd), cancelFd_(cancelFd), url_(std::move(url)), protocol_(std::move(protocol)) {}

NetLine::~NetLine() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    ::close(cancelFd_);
}

SerialLine::Wake NetLine::WaitForInput() {
    for (;;) {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (receivedAt_ < received_.size()) return Wake::kReceived;
            if (lost_) return Wake::kLost;
        }
        pollfd p[2] = {{fd_, POLLIN, 0}, {cancelFd_, POLLIN, 0}};
        const int ready = ::poll(p, 2, -1);
        if (ready < 0) {
            if (errno == EINTR) continue;
            SetLost("Waiting for input from " + url_ + " failed: " + SystemText(errno));
            return Wake::kLost;
        }
        if (p[1].revents != 0) return Wake::kCancelled;
        if (p[0].revents != 0) Pump();
    }
}

void NetLine::CancelWait() {
    const uint64_t one = 1;
    (void)!::write(cancelFd_, &one, sizeof one);
}

void NetLine::Pump() {
    std::vector<uint8_t> reply;
    std::string broken;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lost_) return;
        uint8_t chunk[kReadChunk];
        const ssize_t n = ::recv(fd_, chunk, sizeof chunk, MSG_DONTWAIT);
        if (n == 0 || (n < 0 && (errno == ECONNRESET || errno == EPIPE))) {
            broken = url_ + " closed the connection";
        } else if (n < 0) {
            if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return;
            broken = "Reading from " + url_ + " failed: " + SystemText(errno);
        } else {
            if (receivedAt_ == received_.size()) {
                received_.clear();
                receivedAt_ = 0;
            }
            protocol_->Receive(chunk, static_cast<size_t>(n), &received_);
            reply = protocol_->TakeOutput();
            if (const std::string e = protocol_->Error(); !e.empty()) broken = url_ + ": " + e;
        }
    }
    if (!broken.empty()) {
        SetLost(std::move(broken));
        return;
    }
    if (!reply.empty()) SendRaw(reply);
}

void NetLine::SendRaw(const std::vector<uint8_t>& bytes) {
    std::lock_guard<std::mutex> lock(writeMutex_);
    std::string why;
    const auto deadline = Steady::now() + std::chrono::milliseconds(fdio::kWriteStallMs);
    std::vector<uint8_t> wire;
    wire.swap(pendingWire_);
    wire.insert(wire.end(), bytes.begin(), bytes.end());
    if (!WriteAll(fd_, wire.data(), wire.size(), deadline, &why)) {
        SetLost("Writing to " + url_ + " failed: " + why);
    }
}

size_t NetLine::ReadAvailable(uint8_t* buffer, size_t capacity) {
    Pump();
    std::lock_guard<std::mutex> lock(mutex_);
    const size_t n = std::min(capacity, received_.size() - receivedAt_);
    std::copy_n(received_.begin() + static_cast<std::ptrdiff_t>(receivedAt_), n, buffer);
    receivedAt_ += n;
    return n;
}

long NetLine::Write(const uint8_t* data, size_t length, uint32_t timeoutMs) {
    std::lock_guard<std::mutex> writing(writeMutex_);
    std::vector<uint8_t> wire;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lost_) return -1;
        protocol_->Send(data, length);
        wire = protocol_->TakeOutput();
    }
    const size_t pending = pendingWire_.size();
    wire.insert(wire.begin(), pendingWire_.begin(), pendingWire_.end());
    pendingWire_.clear();
    const uint32_t limitMs = timeoutMs != 0 ? timeoutMs : fdio::kWriteStallMs;
    std::string why;
    size_t sent = 0;
    if (WriteAll(fd_, wire.data(), wire.size(), Steady::now() + std::chrono::milliseconds(limitMs),
                 &why, &sent)) {
        return static_cast<long>(length);
    }
    if (why != kTakesNoData) {
        SetLost("Writing to " + url_ + " failed: " + why);
        return -1;
    }
    // Timed out: count the data bytes whose encoding went out whole. One cut inside a byte's
    // encoding is finished first by the next write, so that byte counts as written.
    if (sent < pending) {
        pendingWire_.assign(wire.begin() + static_cast<std::ptrdiff_t>(sent),
                            wire.begin() + static_cast<std::ptrdiff_t>(pending));
        return 0;
    }
    size_t wireAt = pending;
    size_t count = 0;
    while (count < length && wireAt < sent) {
        const size_t size = protocol_->EncodedSize(data[count]);
        if (wireAt + size > sent) {
            if (wireAt < sent) {
                pendingWire_.assign(wire.begin() + static_cast<std::ptrdiff_t>(sent),
                                    wire.begin() + static_cast<std::ptrdiff_t>(wireAt + size));
                ++count;
            }
            break;
        }
        wireAt += size;
        ++count;
    }
    return static_cast<long>(count);
}

void NetLine::Purge() {
    std::vector<uint8_t> request;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (lost_) return;
        received_.clear();
        receivedAt_ = 0;
        protocol_->RequestPurge();
        request = protocol_->TakeOutput();
    }
    if (!request.empty()) SendRaw(request);
}

std::string NetLine::Problem() const {
    std::lock_guard<std::mutex> lock(problemMutex_);
    return problem_;
}

void NetLine::SetLost(std::string text) {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        lost_ = true;
    }
    std::lock_guard<std::mutex> lock(problemMutex_);
    if (problem_.empty()) problem_ = std::move(text);
}

}  // namespace kes::net
