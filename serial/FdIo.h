// Read with a timeout and write-all on a non-blocking descriptor; shared by the serial device
// and the pseudo-terminal master.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kes::fdio {

// A descriptor that accepts no byte for this long is taken as stuck (no reader on a pty, a port
// held by flow control): generous, 19200 baud moves a whole 1024-byte block in ~0.5 s.
constexpr int kWriteStallMs = 5000;

// Bytes read, 0 on timeout, -1 with *error set (a hang-up included). `what` names the device.
long Read(int fd, uint8_t* buffer, size_t capacity, int timeoutMs, const std::string& what,
          std::string* error);
// All bytes written, or -1 with *error set.
long Write(int fd, const uint8_t* data, size_t length, const std::string& what, std::string* error);

}  // namespace kes::fdio
