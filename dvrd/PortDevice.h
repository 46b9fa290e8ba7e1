// What one of the DVR's ports leads to while a client holds it open: a serial line (a local
// device, or one on a device server by URL), or a simulated bus of cameras. Called on the
// server's I/O thread only; the callbacks come on it too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "camsim/CameraBus.h"
#include "core/Asio.h"
#include "serial/SerialLine.h"

namespace kes::dvrd {

class PortDevice {
  public:
    struct Callbacks {
        std::function<void(const uint8_t*, size_t)> data;  // bytes from the line
        // The line broke and is closed: the error code for the client, the reason for the log.
        std::function<void(uint32_t code, const std::string& why)> failed;
    };
    virtual ~PortDevice() = default;
    virtual void Start(Callbacks callbacks) = 0;
    // Queues bytes for the line.
    virtual void Write(std::vector<uint8_t> bytes) = 0;
    // Bytes queued and not yet on the line.
    virtual size_t Queued() const = 0;
    // No callbacks after this. Queued bytes still go out (for a bounded time), then the device
    // is released.
    virtual void Close() = 0;
};

// Opens a serial line by its name (a device path, rfc2217:// or socket://) for exclusive use,
// with the port's echo handling and direction control; nullptr with the reason in *error. A
// device server's connection is bounded by kNetworkOpenTimeoutMs, and the I/O thread waits for
// it. An echo that differs from what was sent (a collision) fails the port like a lost line,
// with the collision as the reason: what the bus said then is not handed on.
std::shared_ptr<PortDevice> OpenSerialPortDevice(asio::io_context& io, const std::string& path,
                                                 const LineSettings& line, std::string* error,
                                                 const BusOptions& bus = {});

// A port onto a simulated bus; the bus outlives the port (the cameras keep what they saw).
std::shared_ptr<PortDevice> OpenSimulatedBusDevice(asio::io_context& io, camsim::CameraBus& bus);

}  // namespace kes::dvrd
