// A camera's description as the simulator's command line and the daemon's configuration take
// it: a configuration or a reason, never a crash.
#include <cstddef>
#include <cstdint>
#include <string>

#include "camsim/CameraDescription.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    kes::camsim::CameraConfig config;
    std::string error;
    const bool ok = kes::camsim::ParseCameraDescription(text, &config, &error);
    if (!ok && error.empty()) __builtin_trap();  // a refusal always says why
    if (ok && config.id == 0) __builtin_trap();  // IDs are 1..255
    return 0;
}
