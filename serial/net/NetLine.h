// A serial line that a device server carries over TCP: the socket's waits, reads and writes,
// with what travels on the wire left to a LineProtocol (raw bytes, or Telnet with Com Port
// Control). Also the shared steps of opening one: the URL's address and a connect with a
// time-out.
//
// Threads: as SerialLine. One lock keeps the socket's reads and the protocol's state in order;
// another keeps whole writes apart.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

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
// nullopt-like: false with the reason in *error.
bool SplitHostPort(const std::string& url, const std::string& rest, HostPort* out,
                   std::string* error);

// A connected, non-blocking TCP socket to host:port, tried until the deadline; -1 with a
// reason naming the URL in *error.
int ConnectTcp(const std::string& url, const HostPort& where, Steady::time_point deadline,
               std::string* error);

// Waits for the socket to become readable until the deadline; false on time-out.
bool WaitReadable(int fd, Steady::time_point deadline);
// Writes all bytes by the deadline; false with the reason in *error. *done (when given) says
// how many went out.
bool WriteAll(int fd, const uint8_t* data, size_t length, Steady::time_point deadline,
              std::string* error, size_t* done = nullptr);

class NetLine final : public SerialLine {
  public:
    // Takes over the connected socket `fd`; url names the line in messages.
    NetLine(int fd, int cancelFd, std::string url, std::unique_ptr<LineProtocol> protocol);
    ~NetLine() override;

    Wake WaitForInput() override;
    void CancelWait() override;
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override;
    long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) override;
    void Purge() override;
    std::string Problem() const override;

  private:
    // One non-blocking read from the socket through the protocol; replies go out at once.
    void Pump();
    void SendRaw(const std::vector<uint8_t>& bytes);
    void SetLost(std::string text);

    const int fd_;
    const int cancelFd_;
    const std::string url_;
    std::mutex mutex_;  // guards protocol_, received_, lost_
    std::unique_ptr<LineProtocol> protocol_;
    std::vector<uint8_t> received_;
    size_t receivedAt_ = 0;
    bool lost_ = false;
    std::mutex writeMutex_;  // guards pendingWire_ and the socket's writes
    // The rest of an encoded byte that a timed-out write left half sent: it goes first next.
    std::vector<uint8_t> pendingWire_;
    mutable std::mutex problemMutex_;
    std::string problem_;
};

// Makes the eventfd that ends a NetLine's waits; -1 with the reason in *error.
int MakeCancelFd(const std::string& url, std::string* error);

}  // namespace kes::net
