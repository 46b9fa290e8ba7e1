// The way out to the camera bus: the DVR link or a local serial port. What the download
// engine and the command senders need of a link is only this.
#pragma once

#include <cstdint>

namespace kes {

class BusLink {
  public:
    virtual ~BusLink() = default;
    // Takes a copy of the bytes before it returns. Lengths 1..1024. Returns 0 when the bytes
    // are on their way, a negative value when they cannot be (no open port, link down, bad
    // length).
    virtual int16_t SendData(const uint8_t* data, uint32_t length) = 0;
};

}  // namespace kes
