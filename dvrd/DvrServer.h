// The DVR side of the link: checks each client's login, lets it open one port of the port
// map (one client per port) and relays the bytes. Embeddable: the program's demo and the
// tests run it in-process; kestrune-dvrd wraps it.
//
// Threads: the server runs on its own I/O thread between Start() and Stop(). Its methods may
// be called from any other thread; none may be called from inside the log function.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "camsim/CameraBus.h"
#include "dvrd/DvrConfig.h"

namespace kes::dvrd {

// What one client may hold in memory at most: bytes waiting for its socket (beyond this it is
// not reading and is dropped) and bytes waiting for its device (beyond this its Data is
// refused with 0x60006).
constexpr size_t kMaxClientQueue = 256 * 1024;
constexpr size_t kMaxDeviceQueue = 64 * 1024;
// A record query's answer stays well inside the client's queue: rows beyond are left out (the
// newest upgrades stay), and at most this many upgrades are read.
constexpr size_t kMaxRecordAnswer = 160 * 1024;
constexpr size_t kMaxRecordRows = 1000;

class DvrServer {
  public:
    explicit DvrServer(DvrConfig config);
    ~DvrServer();
    DvrServer(const DvrServer&) = delete;
    DvrServer& operator=(const DvrServer&) = delete;

    // Binds where the configuration says (port 0: any free port) and starts serving. Returns
    // the bound port, or 0 with a reason for the person in *error. Once only.
    uint16_t Start(std::string* error);
    // Closes every client and the listening socket and ends the thread. Idempotent.
    void Stop();

    // The web console's bound port once started; 0 when [web] is off.
    uint16_t WebPort() const;

    // The SHA-256 fingerprint of the TLS certificate ("SHA256:..."), once started.
    std::string Fingerprint() const;

    // A copy of what a simulated camera has seen; nullopt when the port is not a simulated
    // bus or has no camera with this ID.
    std::optional<camsim::CameraRecord> Camera(int32_t portNumber, uint8_t id);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kes::dvrd
