#include "cli/LocalPortBusLink.h"

namespace kes::cli {
namespace {

constexpr uint32_t kMaxBlock = 1024;

}  // namespace

int16_t LocalPortBusLink::SendData(const uint8_t* data, uint32_t length) {
    if (length == 0 || length > kMaxBlock || !port_.IsOpen() || port_.LineLost()) return -1;
    if (trace_) trace_->Bytes("send", data, length);
    // A short write means the line stalled for longer than its time-out: the camera has not
    // got the block, so the engine must not wait for an answer to it.
    return port_.Write(data, length) == static_cast<long>(length) ? 0 : -1;
}

}  // namespace kes::cli
