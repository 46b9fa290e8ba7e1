/*
 * Carries a serial line over a TCP connection to a device server. Connection does the set-up work
 * on the caller's thread: connecting, and reads and writes that wait up to a deadline. NetLine
 * then takes the connection over and runs its io_context on a thread of its own, which reads into
 * received_ and sends what a write could not hand to the socket at once. Both directions pass
 * through the LineProtocol. mutex_ guards the buffers, flags and counters shared with that thread,
 * and methods ending in Locked need it held by their caller.
 */
#include "serial/net/NetLine.h"

#include <algorithm>
#include <cctype>

#include "core/Asio.h"
#include "serial/FdIo.h"

namespace kes::net {
namespace {

// Received data that waits unread beyond this stops the reads: the server then waits too.
constexpr size_t kMaxUnread = 64 * 1024;

bool IsEnd(const asio::error_code& ec) {
    return ec == asio::error::eof || ec == asio::error::connection_reset ||
           ec == asio::error::broken_pipe || ec == asio::error::connection_aborted;
}

}  // namespace

std::string TransferText(const asio::error_code& ec) {
    // IsServerGone compares against this exact text, so the two literals must change together.
    if (IsEnd(ec)) return "the server closed the connection";
    return ec.message();
}

bool IsServerGone(const std::string& transferText) {
    return transferText == "the server closed the connection";
}

// Makes one printable line of the server's bytes: a run of CR and LF becomes one space, and breaks
// at the start or end vanish, so "\r\nPort in use\r\n" gives "Port in use". Any other control byte
// (a tab too) or a byte from 0x7F up yields nullopt, which tells binary data from an empty
// message.
std::optional<std::string> ServerWords(const std::vector<uint8_t>& said) {
    std::string words;
    for (uint8_t b : said) {
        if (b == '\r' || b == '\n') {
            if (!words.empty() && words.back() != ' ') words += ' ';
        } else if (b >= 0x20 && b < 0x7F) {
            // Characters past 120 are dropped, but the loop goes on, so a binary byte after the
            // cut still turns the result into nullopt.
            if (words.size() < 120) words += static_cast<char>(b);
        } else {
            return std::nullopt;
        }
    }
    while (!words.empty() && words.back() == ' ') words.pop_back();
    return words;
}

std::string ClosedAtOnceText(const std::string& url, const std::vector<uint8_t>& said) {
    const std::string words = ServerWords(said).value_or("");
    // The lower-case copy serves the search only; the message quotes the server's own spelling.
    std::string lower = words;
    std::transform(lower.begin(), lower.end(), lower.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower.find("in use") != std::string::npos) {
        return "Serial port " + url + " is busy: the server says \"" + words +
               "\" (is the port in use by another client?)";
    }
    return "Cannot open " + url +
           ": the server closed the connection at once (is the port in use by another client?)" +
           (words.empty() ? "" : "; it said \"" + words + "\"");
}

bool SplitHostPort(const std::string& url, const std::string& rest, HostPort* out,
                   std::string* error) {
    const std::string scheme = url.substr(0, url.size() - rest.size());
    const std::string bad = "Bad serial URL " + url + ": ";
    const std::string form = "write it as " + scheme + "HOST:PORT";
    // Tested first, so a slash anywhere is refused, even a single one at the end.
    if (const size_t slash = rest.find('/'); slash != std::string::npos) {
        *error = bad + "nothing may follow the port (" + rest.substr(slash) + "); " + form;
        return false;
    }
    std::string host;
    std::string port;
    const bool bracketed = !rest.empty() && rest.front() == '[';
    if (bracketed) {
        const size_t close = rest.find(']');
        if (close == std::string::npos) {
            *error = bad + "the IPv6 address has no closing bracket; write it as " + scheme +
                     "[ADDRESS]:PORT";
            return false;
        }
        // The size test comes first so that a name ending in the bracket is not indexed past its
        // last character.
        if (close + 1 >= rest.size() || rest[close + 1] != ':') {
            *error = bad + form;
            return false;
        }
        // For "[::1]:4000" the bracket closes at index 4: the host is the 3 characters from index
        // 1, "::1", and the port starts at index 6.
        host = rest.substr(1, close - 1);
        port = rest.substr(close + 2);
        // Brackets are for an IPv6 address only; anything else in them would go to a name
        // look-up as it stands. A zone (%eth0, %12) is checked by its form alone: whether an
        // interface of that name exists is the connection's business, and Windows resolves no
        // names there.
        const size_t zone = host.find('%');
        const bool zoneOk = zone == std::string::npos ||
                            (zone + 1 < host.size() &&
                             std::all_of(host.begin() + static_cast<std::ptrdiff_t>(zone) + 1,
                                         host.end(), [](char c) {
                                             return std::isalnum(static_cast<unsigned char>(c)) ||
                                                    c == '-' || c == '_' || c == '.';
                                         }));
        asio::error_code ec;
        // Only the part before the zone is parsed; without a zone, substr takes the whole host
        // because zone is npos. The overload with an error code reports a bad address instead of
        // throwing.
        asio::ip::make_address_v6(host.substr(0, zone), ec);
        if (ec || !zoneOk) {
            *error = bad + "brackets hold an IPv6 address only (" + host +
                     "); write a name or an IPv4 address without them";
            return false;
        }
    } else {
        const size_t colon = rest.rfind(':');
        // The first and the last colon must be the same one. A bare "::1:4000" is refused here,
        // since where the address ends would be a guess.
        if (colon == std::string::npos || rest.find(':') != colon) {
            *error = bad + form + " (an IPv6 address in brackets)";
            return false;
        }
        host = rest.substr(0, colon);
        port = rest.substr(colon + 1);
    }
    // Comes before the character test, which would also refuse '@' but with a less helpful
    // message.
    if (host.find('@') != std::string::npos) {
        *error = bad + "a user name has no place in it; " + form;
        return false;
    }
    // A name or an IPv4 address: letters, digits, '-', '.' (and '_', which some local names
    // carry). Anything else is a typing error that a name look-up would only obscure.
    const bool hostChars = bracketed || std::all_of(host.begin(), host.end(), [](char c) {
                               return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                                      (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
                           });
    if (!hostChars) {
        *error = bad + "the host " + host + " is not a name or an address; " + form;
        return false;
    }
    // The limit of five digits keeps std::stoul from overflowing, and the || below calls it only
    // once digits is true, so it never sees an empty or non-numeric text. "65536" passes here and
    // fails the range test.
    const bool digits =
        !port.empty() && port.size() <= 5 &&
        std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (host.empty() || !digits || std::stoul(port) == 0 || std::stoul(port) > 65535) {
        *error = bad + "it needs a host and a TCP port 1 to 65535";
        return false;
    }
    out->host = host;
    out->port = port;
    return true;
}

// --- Connection -------------------------------------------------------------------------

Connection::Connection() : socket_(io_) {}

// Runs io_ on the calling thread until a handler sets done or the deadline passes. done must be
// the very flag that handler sets, as it is read again after each handler.
bool Connection::RunUntil(const bool& done, Steady::time_point deadline) {
    // An io_context that ran out of work stays stopped; without the restart, the next run would
    // return at once.
    io_.restart();
    while (!done && io_.run_one_until(deadline) != 0) {
    }
    if (done) return true;
    asio::error_code ignored;
    // The pending handler refers to locals of the caller, so it must have run before this returns.
    // Cancelling makes it complete soon, and the second loop waits for it without a deadline. The
    // result is false even if the operation finished in that loop.
    socket_.cancel(ignored);
    io_.restart();
    while (!done && io_.run_one() != 0) {
    }
    return false;
}

bool Connection::Connect(const std::string& url, const HostPort& where, Steady::time_point deadline,
                         std::string* error) {
    asio::error_code ec;
    asio::ip::tcp::resolver resolver(io_);
    // numeric_service takes the port as a number, with no look-up of service names.
    const auto found =
        resolver.resolve(where.host, where.port, asio::ip::resolver_base::numeric_service, ec);
    if (ec) {
        *error =
            "Cannot reach " + url + ": host " + where.host + " is not known (" + ec.message() + ")";
        return false;
    }
    std::string last = "no address";
    // All addresses share one deadline. A refused address leads on to the next, while one that
    // does not answer uses up the time and ends the whole attempt.
    for (const auto& entry : found) {
        asio::error_code ignored;
        // A failed attempt leaves the socket open for that address's family. Closed, it is opened
        // anew by async_connect for the next endpoint, which may be IPv4 after IPv6.
        socket_.close(ignored);
        bool done = false;
        asio::error_code result;
        socket_.async_connect(entry.endpoint(), [&](const asio::error_code& e) {
            result = e;
            done = true;
        });
        if (!RunUntil(done, deadline) || result == asio::error::operation_aborted) {
            socket_.close(ignored);
            *error = "Cannot reach " + url +
                     ": no answer to the connection within the time-out (is the host up and the "
                     "port open?)";
            return false;
        }
        if (!result) {
            socket_.set_option(asio::ip::tcp::no_delay(true), ignored);
            // Every later read_some and write_some counts on would_block instead of blocking, in
            // NetLine even with a mutex held. An address where this mode cannot be set therefore
            // counts as failed; no_delay is only a wish, and its error is ignored.
            socket_.non_blocking(true, ec);
            if (!ec) return true;
            result = ec;
        }
        last = result == asio::error::connection_refused
                   ? "connection refused (nothing listens on that port)"
                   : result.message();
    }
    asio::error_code ignored;
    socket_.close(ignored);
    *error = "Cannot reach " + url + ": " + last;
    return false;
}

bool Connection::WaitFor(bool writable, Steady::time_point deadline) {
    bool done = false;
    asio::error_code result;
    socket_.async_wait(writable ? asio::socket_base::wait_write : asio::socket_base::wait_read,
                       [&](const asio::error_code& e) {
                           result = e;
                           done = true;
                       });
    // A failed wait still ends it: the read or write that follows tells what went wrong.
    return RunUntil(done, deadline) && result != asio::error::operation_aborted;
}

Connection::Read Connection::ReadSome(uint8_t* buffer, size_t capacity, size_t* got,
                                      Steady::time_point deadline, std::string* why) {
    *got = 0;
    // Reads before it waits, so data that is already there is returned even when the deadline has
    // passed. *why is set for kFailed alone.
    for (;;) {
        asio::error_code ec;
        const size_t n = socket_.read_some(asio::buffer(buffer, capacity), ec);
        if (!ec && n > 0) {
            *got = n;
            return Read::kData;
        }
        if (IsEnd(ec)) return Read::kClosed;
        if (ec && ec != asio::error::would_block && ec != asio::error::try_again &&
            ec != asio::error::interrupted) {
            *why = ec.message();
            return Read::kFailed;
        }
        if (!WaitFor(false, deadline)) return Read::kTimeout;
    }
}

bool Connection::WriteAll(const uint8_t* data, size_t length, Steady::time_point deadline,
                          std::string* why) {
    size_t done = 0;
    // write_some may take only part of the block, so done moves on and the rest is tried again.
    // The deadline counts only while the socket is full, and after a failure the first done bytes
    // have already gone out.
    while (done < length) {
        asio::error_code ec;
        done += socket_.write_some(asio::buffer(data + done, length - done), ec);
        if (!ec || ec == asio::error::interrupted) continue;
        if (ec != asio::error::would_block && ec != asio::error::try_again) {
            *why = TransferText(ec);
            return false;
        }
        if (!WaitFor(true, deadline)) {
            *why = "the server takes no data (time-out)";
            return false;
        }
    }
    return true;
}

// --- NetLine --------------------------------------------------------------------------

NetLine::NetLine(std::unique_ptr<Connection> connection, std::string url,
                 std::unique_ptr<LineProtocol> protocol, std::vector<uint8_t> early)
    : connection_(std::move(connection)),
      url_(std::move(url)),
      work_(connection_->Io().get_executor()),
      protocol_(std::move(protocol)),
      received_(std::move(early)) {
    // The set-up may have left the context stopped, and run() would then end at once. While the
    // line is idle, work_ keeps run() from returning.
    connection_->Io().restart();
    io_ = std::thread([this] { connection_->Io().run(); });
    // The I/O thread is already running, so even this first read is requested under the lock.
    // Bytes that came during set-up are in received_ already and are read before newer ones.
    std::lock_guard<std::mutex> lock(mutex_);
    ReadLocked();
}

NetLine::~NetLine() {
    work_.reset();
    // stop() ends run() without waiting for pending handlers, so bytes still in out_ are not sent.
    // The join must come before the socket is touched, as the I/O thread uses it until then.
    connection_->Io().stop();
    io_.join();
    asio::error_code ignored;
    connection_->Socket().shutdown(asio::socket_base::shutdown_both, ignored);
    connection_->Socket().close(ignored);
}

void NetLine::SetLostLocked(std::string text) {
    lost_ = true;
    // Later failures are often a result of the first, so the first text stays.
    if (problem_.empty()) problem_ = std::move(text);
    // WaitForInput, Write and Purge sleep on this one condition, and each must see lost_.
    changed_.notify_all();
}

void NetLine::ReadLocked() {
    // One read at a time, as they share readBuffer_. With 65535 bytes unread another read still
    // starts, so received_ can pass the limit by one buffer's worth; ReadAvailable starts the
    // reads again once there is room.
    if (reading_ || lost_ || received_.size() - receivedAt_ >= kMaxUnread) return;
    reading_ = true;
    asio::post(connection_->Io(), [this] { StartRead(); });
}

void NetLine::StartRead() {
    connection_->Socket().async_read_some(
        asio::buffer(readBuffer_),
        [this](const asio::error_code& ec, size_t length) { OnRead(ec, length); });
}

void NetLine::OnRead(const asio::error_code& ec, size_t length) {
    std::lock_guard<std::mutex> lock(mutex_);
    // Cleared before anything else, or the ReadLocked at the end would take this read for one
    // still running.
    reading_ = false;
    if (ec) {
        // A cancelled read is no fault of the line, so it leaves lost_ and problem_ alone.
        if (ec == asio::error::operation_aborted) return;
        SetLostLocked(IsEnd(ec) ? url_ + " closed the connection"
                                : "Reading from " + url_ + " failed: " + ec.message());
        return;
    }
    // Starting again at the front once everything has been read keeps the consumed part of
    // received_ from growing without end.
    if (receivedAt_ == received_.size()) {
        received_.clear();
        receivedAt_ = 0;
    }
    protocol_->Receive(readBuffer_.data(), length, &received_);
    // The protocol's own answers (Telnet's) go out at once, between whole writes' bytes.
    PutLocked(protocol_->TakeOutput());
    // Bytes decoded before the error stay in received_, and WaitForInput still reports them before
    // the loss.
    if (const std::string e = protocol_->Error(); !e.empty()) {
        SetLostLocked(url_ + ": " + e);
        return;
    }
    changed_.notify_all();
    ReadLocked();
}

// Appends bytes for the I/O thread and returns the stream position at which they end. Positions
// count all bytes sent since the line was made: with flushed_ at 100, 20 bytes pending and 8
// added, the end is 128, and the block is out once flushed_ reaches that.
uint64_t NetLine::QueueLocked(const std::vector<uint8_t>& wire) {
    if (!wire.empty()) {
        if (outAt_ == out_.size()) {
            out_.clear();
            outAt_ = 0;
        }
        out_.insert(out_.end(), wire.begin(), wire.end());
        // flushing_ allows one chain of Flush calls at a time; a running chain picks up the new
        // bytes itself.
        if (!flushing_ && !lost_) {
            flushing_ = true;
            // post never runs the handler inside this call. Flush takes mutex_, which is held
            // here, so running it in place would deadlock.
            asio::post(connection_->Io(), [this] { Flush(); });
        }
    }
    return flushed_ + (out_.size() - outAt_);
}

// Straight into the socket from the calling thread when nothing waits before these bytes, as a
// hand-over to the I/O thread could take longer than a short write's time-out; only what the
// socket cannot take now waits for the I/O thread.
uint64_t NetLine::PutLocked(const std::vector<uint8_t>& wire) {
    // Taken before SendLocked moves flushed_. With flushed_ at 100 and 8 new bytes the end is 108;
    // if the socket takes 5, flushed_ is 105 and the 3 queued bytes still end at 108.
    const uint64_t end = flushed_ + (out_.size() - outAt_) + wire.size();
    size_t now = 0;
    // Older bytes in out_ must go first; writing past them would mix up the stream.
    if (outAt_ == out_.size() && !lost_) {
        const asio::error_code ec = SendLocked(wire.data(), wire.size(), &now);
        if (ec) {
            SetLostLocked("Writing to " + url_ + " failed: " + TransferText(ec));
            return end;
        }
    }
    if (now < wire.size()) {
        QueueLocked(
            std::vector<uint8_t>(wire.begin() + static_cast<std::ptrdiff_t>(now), wire.end()));
    }
    return end;
}

// Sends until the socket is full or everything is out. A full socket is no error: the caller sees
// it by *sent being less than length. flushed_ moves on here, but outAt_ is left to the caller,
// which must adjust it under the same lock when the bytes came from out_.
asio::error_code NetLine::SendLocked(const uint8_t* bytes, size_t length, size_t* sent) {
    *sent = 0;
    while (*sent < length) {
        asio::error_code ec;
        const size_t n =
            connection_->Socket().write_some(asio::buffer(bytes + *sent, length - *sent), ec);
        *sent += n;
        flushed_ += n;
        if (!ec || ec == asio::error::interrupted) continue;
        if (ec == asio::error::would_block || ec == asio::error::try_again) break;
        return ec;
    }
    return {};
}

// Non-blocking writes under the lock, so that a timed-out Write knows exactly what went out.
void NetLine::Flush() {
    std::lock_guard<std::mutex> lock(mutex_);
    // out_ may be empty by now, as a Write that timed out takes its bytes back.
    if (outAt_ < out_.size() && !lost_) {
        size_t n = 0;
        const asio::error_code ec = SendLocked(out_.data() + outAt_, out_.size() - outAt_, &n);
        outAt_ += n;
        // A waiting Write or Purge compares flushed_ with its end position, so partial progress
        // must wake it too.
        if (n > 0) changed_.notify_all();
        if (ec) {
            SetLostLocked("Writing to " + url_ + " failed: " + TransferText(ec));
        } else if (outAt_ < out_.size()) {
            // The rest waits until the socket takes data again. The return below leaves flushing_
            // set, so QueueLocked starts no second chain meanwhile.
            connection_->Socket().async_wait(asio::socket_base::wait_write,
                                             [this](const asio::error_code& e) {
                                                 if (e != asio::error::operation_aborted) Flush();
                                             });
            return;
        }
    }
    flushing_ = false;
}

SerialLine::Wake NetLine::WaitForInput() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        // The order matters: a cancel wins over data, and data wins over a loss, so the last bytes
        // before a closed connection are still read. cancelled_ is not cleared, which ends later
        // waits as well.
        if (cancelled_) return Wake::kCancelled;
        if (receivedAt_ < received_.size()) return Wake::kReceived;
        if (lost_) return Wake::kLost;
        ReadLocked();
        // Progress of writes wakes this condition too, so each wake goes back through all the
        // tests.
        changed_.wait(lock);
    }
}

void NetLine::CancelWait() {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelled_ = true;
    changed_.notify_all();
}

size_t NetLine::ReadAvailable(uint8_t* buffer, size_t capacity) {
    std::lock_guard<std::mutex> lock(mutex_);
    // With 5000 bytes unread and a capacity of 2048, successive calls return 2048, 2048, 904 and
    // then 0.
    const size_t n = std::min(capacity, received_.size() - receivedAt_);
    std::copy_n(received_.begin() + static_cast<std::ptrdiff_t>(receivedAt_), n, buffer);
    receivedAt_ += n;
    ReadLocked();
    return n;
}

long NetLine::Write(const uint8_t* data, size_t length, uint32_t timeoutMs) {
    // Held for the whole call, while mutex_ is given up during the wait. It keeps out a second
    // Write or a Purge, whose end position would go wrong if this one took bytes back. Purge takes
    // the two locks in the same order.
    std::lock_guard<std::mutex> writing(writeMutex_);
    std::unique_lock<std::mutex> lock(mutex_);
    if (lost_) return -1;
    protocol_->Send(data, length);
    // Encoded and taken under one hold of mutex_, so that OnRead cannot put the protocol's answers
    // among these bytes.
    const std::vector<uint8_t> wire = protocol_->TakeOutput();
    const uint64_t end = PutLocked(wire);
    // The write covers the positions from start to end; bytes queued earlier lie before start.
    const uint64_t start = end - wire.size();
    if (lost_) return -1;
    const uint32_t limitMs = timeoutMs != 0 ? timeoutMs : fdio::kWriteStallMs;
    changed_.wait_until(lock, Steady::now() + std::chrono::milliseconds(limitMs),
                        [&] { return flushed_ >= end || lost_; });
    // Tested before lost_: a block that went out whole counts as written even if the line broke
    // right after.
    if (flushed_ >= end) return static_cast<long>(length);
    if (lost_) return -1;
    // Timed out: count the data bytes whose encoding went out whole. One cut inside a byte's
    // encoding stays queued and goes out first, so that byte counts as written; the rest of
    // this write is taken back.
    const uint64_t sent = flushed_ > start ? flushed_ - start : 0;
    uint64_t wireAt = 0;
    size_t count = 0;
    // Say three bytes encode to 1, 2 and 1, start is 100 and flushed_ has reached 102, so sent is
    // 2. The loop stops at wireAt 3 with count 2: the second byte is half out and counts.
    while (count < length && wireAt < sent) {
        wireAt += protocol_->EncodedSize(data[count]);
        ++count;
    }
    // In that example out_ holds positions 102 and 103: from is outAt_ + 1 and to is outAt_ + 2,
    // so the second half of the cut byte stays and the last byte goes. The erase ends at to, not
    // at the end of out_, because OnRead may have queued protocol answers behind this write during
    // the wait.
    const size_t from = outAt_ + static_cast<size_t>(start + wireAt - flushed_);
    const size_t to = outAt_ + static_cast<size_t>(end - flushed_);
    out_.erase(out_.begin() + static_cast<std::ptrdiff_t>(from),
               out_.begin() + static_cast<std::ptrdiff_t>(to));
    return static_cast<long>(count);
}

void NetLine::Purge() {
    std::lock_guard<std::mutex> writing(writeMutex_);  // a timed-out write takes bytes back
    std::unique_lock<std::mutex> lock(mutex_);
    if (lost_) return;
    // Only received data is dropped here. Bytes left in out_ may be the rest of a cut encoding or
    // a protocol answer, so they stay and go out before the purge request.
    received_.clear();
    receivedAt_ = 0;
    protocol_->RequestPurge();
    const uint64_t end = PutLocked(protocol_->TakeOutput());
    const bool out =
        changed_.wait_until(lock, Steady::now() + std::chrono::milliseconds(fdio::kWriteStallMs),
                            [&] { return flushed_ >= end || lost_; });
    // A time-out here loses the line for good. If it was lost during the wait instead, out is true
    // and the earlier reason stands.
    if (!out) SetLostLocked("Writing to " + url_ + " failed: the server takes no data (time-out)");
    ReadLocked();
}

std::string NetLine::Problem() const {
    // The I/O thread may be setting the text, so it is copied under the lock.
    std::lock_guard<std::mutex> lock(mutex_);
    return problem_;
}

}  // namespace kes::net
