// A serial line as the direct link and the daemon's ports need it: exclusive open with the
// caller's line settings, a wait for received bytes that another thread can cancel, a read
// that never blocks, a write with a time-out, and purging of both directions. The name picks
// the backend: a local device (each platform has its own file: termios, the Win32 comm API),
// rfc2217://HOST:PORT (Telnet Com Port Control, which carries the line settings) or
// socket://HOST:PORT (raw bytes; the line settings are the server's).
//
// Threads: one thread waits and reads, another writes, purges and cancels; all at once is fine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "serial/BusOptions.h"
#include "serial/LineSettings.h"

namespace kes {

// What a line with echo heard in place of its own transmission: something else drove the bus.
// `sent` from the first byte that did not come back as sent, `heard` what came instead (each
// at most kEchoClashShown bytes).
struct EchoClash {
    std::vector<uint8_t> sent;
    std::vector<uint8_t> heard;
    // Not a collision: with echo off, exactly what was sent came back (the adapter echoes).
    bool echoWhileOff = false;
};
constexpr size_t kEchoClashShown = 16;

class SerialLine {
  public:
    enum class Wake {
        kReceived,   // bytes are waiting to be read
        kCancelled,  // CancelWait was called (now or before the wait)
        kLost,       // the line is gone: adapter pulled, the other end of a pty closed
    };

    virtual ~SerialLine() = default;  // closes the device
    // Waits until bytes have arrived, the wait is cancelled or the line is lost.
    virtual Wake WaitForInput() = 0;
    // Ends the current wait and every later one at once.
    virtual void CancelWait() = 0;
    // Reads what has arrived, at most `capacity` bytes; 0 when nothing is there. Never blocks.
    virtual size_t ReadAvailable(uint8_t* buffer, size_t capacity) = 0;
    // Hands the block to the device; returns the bytes written before the time-out (0 ms: no
    // time-out of its own, only a stall guard) or an error (-1).
    virtual long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) = 0;
    // Drops what is queued in both directions.
    virtual void Purge() = 0;
    // Why the line was lost or the last write failed; empty when nothing went wrong.
    virtual std::string Problem() const = 0;
    // The echo that differed from what was sent, once, if one did since the last call. The
    // reader asks after each drain; the bytes heard instead were not handed on.
    virtual std::optional<EchoClash> TakeEchoClash() { return std::nullopt; }
};

// Connecting to a device server and its negotiation end within this long: a daemon's client
// waits about three seconds for a port to open.
constexpr uint32_t kNetworkOpenTimeoutMs = 2500;

// Opens `name` with the line settings and no XON/XOFF; on a local device every other setting
// stays as the device had it, and the open is exclusive. nullptr with a readable reason (which
// names the device or URL) on failure. `bus` adds the adapter's echo handling (every backend)
// and direction control (local devices only; a network line refuses any but none).
std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name, const LineSettings& line,
                                           const BusOptions& bus, std::string* error);
// The same with echo auto and no direction control.
std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name, const LineSettings& line,
                                           std::string* error);
// The same with 8 data bits, no parity, one stop bit.
std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name, uint32_t baud,
                                           std::string* error);

// True when `name` is a URL of a network backend rather than a local device.
bool IsNetworkSerialName(const std::string& name);

// Why `name` cannot name a serial line, without opening anything: a URL of an unknown kind,
// or one without a host and a port 1..65535 (nothing may follow the port). Empty for a good
// URL and for any local name (only its open can tell).
std::string CheckSerialName(const std::string& name);

// The local-device backend (the platform's file), with its direction control.
std::unique_ptr<SerialLine> OpenLocalSerialLine(const std::string& name, const LineSettings& line,
                                                const Direction& direction, std::string* error);

// "Collision on the bus at serial port NAME: sent .., heard ..: ..." for a person.
std::string EchoClashText(const std::string& name, const EchoClash& clash);

}  // namespace kes
