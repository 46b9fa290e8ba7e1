// Direction control of a local line: the driver's own RS-485 mode (kernel), or RTS turned by the
// program for drivers without one: the transceiver's transmitter on for each write and off once
// the last byte has left the UART.
//
// DirectionSignals is the seam to the device: the platform gives one on its handle, tests give
// one that records each call in order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "serial/BusOptions.h"
#include "serial/SerialLine.h"

namespace kes {

class DirectionSignals {
  public:
    virtual ~DirectionSignals() = default;
    // Empty on success, else why not (the system's words).
    virtual std::string SetRts(bool high) = 0;
    // Returns once every byte written has left the UART; empty on success.
    virtual std::string Drain() = 0;
    virtual void Pause(uint32_t ms) = 0;
    // Hands direction control to the driver (Linux: TIOCSRS485; Windows: the DCB's RTS
    // toggle); empty on success. The driver's former mode comes back when the object goes.
    virtual std::string SetDriverMode(const Direction& direction) = 0;
};

// Applies `direction` to `inner` through `signals`: none gives `inner` back; kernel hands it to
// the driver; rts starts with the transmitter off and wraps each write so: RTS to its send
// level, the pause before, the write, the drain, the pause after, RTS back (also after a failed
// write, so that the bus is never left driven). nullptr with a message that names `port` and
// the direction setting when the device refuses.
std::unique_ptr<SerialLine> WithDirection(std::unique_ptr<SerialLine> inner,
                                          std::unique_ptr<DirectionSignals> signals,
                                          const Direction& direction, const std::string& port,
                                          std::string* error);

// The message for a port that refuses the chosen direction control.
std::string DirectionRefusedText(const std::string& port, const Direction& direction,
                                 const std::string& why);

}  // namespace kes
