// What the console asks of the cameras through one of the daemon's ports: a scan, a version,
// Read Info, the service panel's commands, and an upgrade. Each request holds the port (the
// same lock as the link's clients) for its time only, an upgrade until it ends; each answers as
// the window's status line would.
//
// Threads: the daemon's I/O thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>

#include "core/Asio.h"
#include "dvrd/web/CameraLine.h"
#include "dvrd/web/DeskRequests.h"
#include "dvrd/web/Upgrades.h"
#include "dvrd/web/WebApi.h"

namespace kes::dvrd {
class PortDevice;
}

namespace kes::dvrd::web {

// The daemon's ports as the console borrows them.
struct PortLender {
    // The port's device, now held by `holder`; nullptr with the answer for the browser (404 no
    // such port, 409 held by someone, naming who; 503 the device cannot be opened).
    std::function<std::shared_ptr<PortDevice>(int32_t port, const std::string& holder,
                                              Response* refusal)>
        take;
    std::function<void(int32_t port)> give;
};

// A scan's window for each ID: at 19200 baud the ask and the answer take under 10 ms, and a
// camera is given 100 ms before the next frame. Answers that come later are checked after
// the sweep (each text seen is asked for again from the ID that may have sent it).
constexpr std::chrono::milliseconds kScanWindow{100};
// The read-back of the model variant (90 60).
constexpr std::chrono::milliseconds kModelWait{400};

class CameraDesk {
  public:
    CameraDesk(asio::io_context& io, PortLender ports);
    ~CameraDesk();

    // A request on a port or one of its cameras (the caller has checked the session, the
    // token and the Origin). holder: "web console (user)".
    asio::awaitable<Response> Handle(const PortRoute& route, const Request& request,
                                     const std::string& user);

    UpgradeBoard& Upgrades() { return upgrades_; }
    // Where readings and upgrades are written and logged (before the first request).
    void SetRecord(ConsoleRecord record, std::function<void(const std::string&)> log);
    // Ends the running upgrades; their ports go back.
    void Stop() { upgrades_.Stop(); }

  private:
    asio::awaitable<Response> Scan(const PortRoute& route, const Request& request,
                                   const std::string& holder, const std::string& user);
    asio::awaitable<Response> Version(const PortRoute& route, const std::string& holder,
                                      const std::string& user);
    asio::awaitable<Response> Command(const PortRoute& route, const Request& request,
                                      const std::string& holder);
    asio::awaitable<Response> Upgrade(const PortRoute& route, const Request& request,
                                      const std::string& user);

    // A camera's version text, to the record.
    void Keep(int32_t port, uint8_t id, const std::string& version, uint8_t type,
              const std::string& model, const std::string& user);

    asio::io_context& io_;
    PortLender ports_;
    record::Recorder* recorder_ = nullptr;
    std::string fingerprint_;
    UpgradeBoard upgrades_;
    // The camera type each camera's last version read gave: the model's name depends on it,
    // as the window keeps it from its last Read Version.
    std::map<std::pair<int32_t, uint8_t>, uint8_t> types_;
};

}  // namespace kes::dvrd::web
