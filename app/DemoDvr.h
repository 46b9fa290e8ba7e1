// The in-process DVR of `kestrune --demo`: a DVR daemon on loopback whose ports lead to
// simulated cameras, and a sample firmware image that fits them, so a new user can connect,
// read versions and upgrade a camera without hardware.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "dvr/LinkCodec.h"

namespace kes {

class DemoDvr {
  public:
    // Starts the DVR on 127.0.0.1 on a free port. The user "admin" logs in with `password`,
    // or with a new random one of five digits when it is empty. nullptr with a reason on failure.
    // `timings`: the DVR's link time limits (the window takes the defaults; a test on a slow
    // machine gives the login longer).
    static std::unique_ptr<DemoDvr> Start(const std::string& password, std::string* error,
                                          const link::Timings& timings = {});
    ~DemoDvr();

    uint16_t Port() const { return port_; }
    const std::string& Password() const { return password_; }
    const std::string& ImagePath() const { return imagePath_; }
    // The fingerprint of the demo DVR's TLS key (new on every start), which the window pins.
    const std::string& Fingerprint() const { return fingerprint_; }
    // A few lines for the terminal: where the DVR listens, its cameras, the sample image.
    std::string Describe() const;

    struct Impl;

  private:
    DemoDvr() = default;
    std::unique_ptr<Impl> impl_;
    uint16_t port_ = 0;
    std::string password_;
    std::string folder_;
    std::string imagePath_;
    std::string fingerprint_;
};

}  // namespace kes
