/*
 * Builds, checks and sends the fixed-size frames of the camera bus; both checksums leave out the
 * sync byte and wrap at 256.
 */
#include "camera/CommandFrame.h"

#include <algorithm>

#include "core/BusLink.h"

namespace kes {

CommandFrame BuildCommandFrame(uint8_t address, uint8_t cmd1, uint8_t cmd2, uint8_t data1,
                               uint8_t data2) {
    // Address 1 with kReset gives 0x01 + 0x90 + 0x30 = 0xC1.
    const auto sum = static_cast<uint8_t>(address + cmd1 + cmd2 + data1 + data2);
    return {kFrameSync, address, cmd1, cmd2, data1, data2, sum};
}

bool IsValidReplyFrame(const uint8_t* reply, size_t length, uint8_t address) {
    // The length is tested first, so a short reply is never indexed.
    return length == 4 && reply[0] == kFrameSync && reply[1] == address &&
           reply[3] == static_cast<uint8_t>(reply[1] + reply[2]);
}

void SendDvrFrame(BusLink& ctrl, const CommandFrame& frame) {
    std::array<uint8_t, kScratchBufferSize> scratch{};
    std::copy(frame.begin(), frame.end(), scratch.begin());
    (void)ctrl.SendData(scratch.data(), static_cast<uint32_t>(frame.size()));
}

}  // namespace kes
