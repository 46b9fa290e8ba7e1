// What the console asks of a camera through one of the daemon's ports. Each request holds the
// port (the same lock as the link's clients) for its time only, and answers as the window's
// status line would.
//
// Threads: the daemon's I/O thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/Asio.h"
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

// A request on a camera: POST /api/ports/{n}/cameras/{id}/{what}.
struct CameraRoute {
    int32_t port = 0;
    uint8_t id = 0;
    std::string what;  // "version"
};
std::optional<CameraRoute> ParseCameraRoute(const std::string& target);

// How long a camera gets to send its version text: the window's pause after Read Version.
constexpr std::chrono::milliseconds kVersionWait{1000};

asio::awaitable<Response> AskCamera(asio::io_context& io, PortLender& ports,
                                    const CameraRoute& route, const std::string& holder);

}  // namespace kes::dvrd::web
