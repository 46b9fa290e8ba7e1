// Command frames (7 bytes, Pelco-D layout) and reply frames (4 bytes) of the camera bus.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace kes {

class BusLink;

using CommandFrame = std::array<uint8_t, 7>;

constexpr uint8_t kFrameSync = 0xFF;
constexpr size_t kScratchBufferSize = 108;

// FF, address, cmd1, cmd2, data1, data2, checksum (low byte of the sum of bytes 1..5).
CommandFrame BuildCommandFrame(uint8_t address, uint8_t cmd1, uint8_t cmd2, uint8_t data1,
                               uint8_t data2);

// FF, address, data, checksum (address + data): true when well formed and from `address`.
bool IsValidReplyFrame(const uint8_t* reply, size_t length, uint8_t address);

// Hands one frame to the DVR control from a zeroed scratch buffer of its own.
void SendDvrFrame(BusLink& ctrl, const CommandFrame& frame);

// Command bytes of the frames this program sends.
namespace cmd {
struct Bytes {
    uint8_t cmd1, cmd2, data1, data2;
};
constexpr Bytes kUp{0x00, 0x08, 0x00, 0x00};
constexpr Bytes kDown{0x00, 0x10, 0x00, 0x00};
constexpr Bytes kLeft{0x00, 0x04, 0x00, 0x00};
constexpr Bytes kRight{0x00, 0x02, 0x00, 0x00};
constexpr Bytes kEnter{0x00, 0x1E, 0x00, 0x00};
constexpr Bytes kReadVersion{0x90, 0x20, 0x00, 0x00};
constexpr Bytes kReset{0x90, 0x30, 0x00, 0x00};
constexpr Bytes kHandshake1{0x90, 0x10, 0x00, 0x00};
constexpr Bytes kHandshake2{0x90, 0x30, 0x00, 0x00};
constexpr uint8_t kHandshake3 = 0x48;  // 'H', cmd2 = number of files
constexpr uint8_t kHeader = 0x58;      // 'X', 24-bit length, big-endian
constexpr uint8_t kAddress = 0x68;     // 'h', 24-bit start address, big-endian
constexpr Bytes kReadModel{0x90, 0x60, 0x00, 0x00};
constexpr Bytes kReadInfo1{0x90, 0x40, 0x00, 0x00};
constexpr Bytes kReadInfo2{0x90, 0x50, 0x00, 0x00};
}  // namespace cmd

inline CommandFrame BuildCommandFrame(uint8_t address, const cmd::Bytes& b) {
    return BuildCommandFrame(address, b.cmd1, b.cmd2, b.data1, b.data2);
}

}  // namespace kes
