// The local serial port as a way out to the camera bus, for the download engine and the
// Read Version frame: every block goes to the port's Write whole.
//
// Threads: SendData may be called from any one thread at a time (the CLI's worker, or the
// loop during a service command); the port's writes need no more.
#pragma once

#include <atomic>
#include <cstdint>

#include "cli/FrameTrace.h"
#include "core/BusLink.h"
#include "serial/SerialPort.h"

namespace kes::cli {

class LocalPortBusLink final : public BusLink {
  public:
    // trace: where --trace writes every block sent; nullptr for none.
    LocalPortBusLink(CSerialPort& port, FrameTrace* trace) : port_(port), trace_(trace) {}

    // 0 when the whole block was written; -1 when the port is not open, has been lost, the
    // length is outside 1..1024, or the write failed or timed out (the download stops on it).
    int16_t SendData(const uint8_t* data, uint32_t length) override;

  private:
    CSerialPort& port_;
    FrameTrace* trace_;
};

}  // namespace kes::cli
