// The console's HTTPS server on the daemon's own event loop: one coroutine per connection, no
// thread of its own. It bounds what a browser may send (head, body, time, connections, rate)
// and hands each whole request to WebApi.
//
// Threads: constructed and started on any thread before the loop runs; Stop and everything
// else on the loop's thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/Asio.h"
#include "dvrd/web/CameraDesk.h"
#include "dvrd/web/WebApi.h"
#include "dvrd/web/WebConfig.h"

namespace kes::dvrd::web {

// Bodies: an upgrade's image (what the download's 24-bit length can describe), anything else.
constexpr size_t kMaxImageBody = (size_t{1} << 24) - 1;
constexpr size_t kMaxBody = 64 * 1024;
constexpr size_t kMaxHead = 8 * 1024;

class WebServer {
  public:
    // certificatePem may hold a chain. nullptr with a reason for the person on failure.
    static std::unique_ptr<WebServer> Create(asio::io_context& io, const WebConfig& config,
                                             const std::string& certificatePem,
                                             const std::string& keyPem, Daemon daemon,
                                             PortLender ports, std::string* error);
    ~WebServer();

    // Binds and starts accepting; the bound port, or 0 with the reason.
    uint16_t Start(std::string* error);
    // Closes the listener and every connection.
    void Stop();

  private:
    struct Impl;
    explicit WebServer(std::shared_ptr<Impl> impl);
    // Shared with the connections' coroutines, which the event loop may hold a little longer.
    std::shared_ptr<Impl> impl_;
};

// The SHA-256 of a PEM certificate's DER as browsers show it ("AB:CD:..."); empty on failure.
std::string FingerprintHex(const std::string& certificatePem);

}  // namespace kes::dvrd::web
