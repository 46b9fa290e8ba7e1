/*
 * Writes and flushes each event as one line under the mutex; Bytes builds its whole hex text first
 * and hands it to Line in one piece.
 */
#include "cli/FrameTrace.h"

namespace kes::cli {

void FrameTrace::Line(const char* what, const std::string& text) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - start_).count();
    std::lock_guard lock(mutex_);
    // The remainder is padded to three digits: 5007 ms prints as 5.007, not 5.7.
    std::fprintf(out_, "[%7lld.%03lld] %-5s %s\n", static_cast<long long>(ms / 1000),
                 static_cast<long long>(ms % 1000), what, text.c_str());
    std::fflush(out_);
}

void FrameTrace::Bytes(const char* what, const uint8_t* data, size_t length) {
    std::string hex;
    hex.reserve(length * 3 + 16);
    hex += "(" + std::to_string(length) + ")";
    char byte[4];
    for (size_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", data[i]);
        hex += byte;
    }
    Line(what, hex);
}

}  // namespace kes::cli
