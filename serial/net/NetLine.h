// A serial line that a device server carries over TCP, on Asio so that Linux and Windows share
// it: the connection being opened (connect and negotiation with a deadline, run by the opening
// thread), then the open line, whose I/O thread reads and sends what the socket could not take
// at once. What travels on the wire is left to a LineProtocol (raw bytes, or Telnet with Com
// Port Control).
//
// Threads: as SerialLine. One lock keeps the socket's writes, the protocol's state and the
// queue of outgoing bytes in order; another keeps whole writes apart. A write goes straight
// into the socket from the writing thread when nothing is queued (a non-blocking send, while
// the I/O thread's read waits on the same socket).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/Asio.h"
#include "serial/SerialLine.h"

namespace kes::net {

using Steady = std::chrono::steady_clock;

// What travels on the wire between the serial data and the socket.
class LineProtocol {
  public:
    virtual ~LineProtocol() = default;
    // Bytes from the server; the serial data among them is appended to *data.
    virtual void Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data) = 0;
    // Serial data for the line, encoded into the output.
    virtual void Send(const uint8_t* bytes, size_t length) = 0;
    // Asks the server to drop what it holds, when the protocol can.
    virtual void RequestPurge() = 0;
    // What has to go to the server now; empties the protocol's buffer.
    virtual std::vector<uint8_t> TakeOutput() = 0;
    // Why the session cannot go on; empty while all is well.
    virtual std::string Error() const = 0;
    // How many wire bytes Send makes of this data byte.
    virtual size_t EncodedSize(uint8_t byte) const = 0;
};

// HOST:PORT (an IPv6 address in brackets) of a URL after its scheme.
struct HostPort {
    std::string host;
    std::string port;
};
// False with the reason in *error.
bool SplitHostPort(const std::string& url, const std::string& rest, HostPort* out,
                   std::string* error);

// A TCP connection while it is being opened: each step runs the connection's I/O context on
// the calling thread until it is done or the deadline has passed.
class Connection {
  public:
    enum class Read { kData, kTimeout, kClosed, kFailed };

    Connection();
    // Resolves and connects (each address in turn) by the deadline; false with a reason that
    // names the URL in *error.
    bool Connect(const std::string& url, const HostPort& where, Steady::time_point deadline,
                 std::string* error);
    // Waits for bytes by the deadline and reads what is there (at most `capacity`). kFailed
    // leaves the system's words in *why.
    Read ReadSome(uint8_t* buffer, size_t capacity, size_t* got, Steady::time_point deadline,
                  std::string* why);
    // Writes all bytes by the deadline; false with the reason in *why.
    bool WriteAll(const uint8_t* data, size_t length, Steady::time_point deadline,
                  std::string* why);

    asio::io_context& Io() { return io_; }
    asio::ip::tcp::socket& Socket() { return socket_; }

  private:
    // Runs the I/O context until *done or the deadline; at the deadline the socket's pending
    // operations are cancelled and their handlers run. False on time-out.
    bool RunUntil(const bool& done, Steady::time_point deadline);
    bool WaitFor(bool writable, Steady::time_point deadline);

    asio::io_context io_;
    asio::ip::tcp::socket socket_;
};

// A reset or a broken pipe is the server going away, which is how a user would put it.
std::string TransferText(const asio::error_code& ec);
bool IsServerGone(const std::string& transferText);

// Why an open failed when the server took the connection and closed it again at once, as
// ser2net does while another client holds its port; `said` is what it sent before (ser2net
// says so in words, which then name the port busy).
std::string ClosedAtOnceText(const std::string& url, const std::vector<uint8_t>& said);
// `said` as one line of text (line ends as spaces), or nullopt when it is not text.
std::optional<std::string> ServerWords(const std::vector<uint8_t>& said);

class NetLine final : public SerialLine {
  public:
    // Takes over the opened connection; url names the line in messages. `early` is serial data
    // that arrived while the line was being opened.
    NetLine(std::unique_ptr<Connection> connection, std::string url,
            std::unique_ptr<LineProtocol> protocol, std::vector<uint8_t> early = {});
    ~NetLine() override;

    Wake WaitForInput() override;
    void CancelWait() override;
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override;
    long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) override;
    void Purge() override;
    std::string Problem() const override;

  private:
    // Under mutex_: sends the bytes, or what the socket does not take at once through the I/O
    // thread's queue; returns the stream position of their end.
    uint64_t PutLocked(const std::vector<uint8_t>& wire);
    uint64_t QueueLocked(const std::vector<uint8_t>& wire);
    // Under mutex_: starts a read on the I/O thread unless one runs or enough waits unread.
    void ReadLocked();
    void SetLostLocked(std::string text);
    // Under mutex_: as much as the socket takes now, without waiting; *sent says how much.
    asio::error_code SendLocked(const uint8_t* bytes, size_t length, size_t* sent);
    // I/O thread.
    void StartRead();
    void OnRead(const asio::error_code& ec, size_t length);
    void Flush();

    std::unique_ptr<Connection> connection_;
    const std::string url_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;

    mutable std::mutex mutex_;  // guards everything below but the I/O thread's handle
    std::condition_variable changed_;
    std::unique_ptr<LineProtocol> protocol_;
    std::vector<uint8_t> received_;
    size_t receivedAt_ = 0;
    bool reading_ = false;
    bool lost_ = false;
    bool cancelled_ = false;
    std::string problem_;
    std::array<uint8_t, 4096> readBuffer_{};
    // The bytes not yet handed to the socket: out_[outAt_..], the first of them at stream
    // position flushed_.
    std::vector<uint8_t> out_;
    size_t outAt_ = 0;
    uint64_t flushed_ = 0;
    bool flushing_ = false;

    std::mutex writeMutex_;  // keeps whole writes apart
    std::thread io_;
};

}  // namespace kes::net
