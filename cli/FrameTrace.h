// The --trace writer: one line per event with the time since the start, bytes in hex. Shared
// by the DVR link's tracing control and the local port, so both traces read alike.
//
// Threads: any thread may write; lines never interleave.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <mutex>
#include <string>

namespace kes::cli {

class FrameTrace {
  public:
    explicit FrameTrace(std::FILE* out) : out_(out) {}
    // "[   1.234] what  text"
    void Line(const char* what, const std::string& text);
    // "[   1.234] what  (n) FF 01 ..."
    void Bytes(const char* what, const uint8_t* data, size_t length);

  private:
    std::FILE* out_;
    std::mutex mutex_;
    const std::chrono::steady_clock::time_point start_ = std::chrono::steady_clock::now();
};

}  // namespace kes::cli
