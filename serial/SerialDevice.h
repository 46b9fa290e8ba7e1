// A serial device (a real port or a pseudo-terminal) opened for exclusive use with termios.
// Thin on purpose: callers that want asynchronous I/O take the file descriptor.
//
// Threads: one thread at a time uses an object; callers that read and write from two threads
// take the file descriptor.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "serial/LineSettings.h"

namespace kes {

class SerialDevice {
  public:
    // Opens and configures the device; nullptr with a readable reason in *error on failure
    // (missing device, busy, not a terminal, unsupported line setting).
    static std::unique_ptr<SerialDevice> Open(const std::string& path, const LineSettings& line,
                                              std::string* error);
    ~SerialDevice();
    SerialDevice(const SerialDevice&) = delete;
    SerialDevice& operator=(const SerialDevice&) = delete;

    // Waits up to timeoutMs for input; returns bytes read, 0 on timeout, -1 on error (a hung-up
    // line included).
    long Read(uint8_t* buffer, size_t capacity, int timeoutMs);
    // Writes all bytes; returns the count written or -1 on error (also when the line takes
    // nothing for a few seconds).
    long Write(const uint8_t* data, size_t length);
    int NativeHandle() const { return fd_; }
    const std::string& Path() const { return path_; }
    // What went wrong in the last Read or Write that returned -1.
    const std::string& LastError() const { return lastError_; }

  private:
    SerialDevice(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
    int fd_;
    std::string path_;
    std::string lastError_;
};

}  // namespace kes
