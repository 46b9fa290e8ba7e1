// Keeps a flood from one address out of the log: the first few lines of a kind from an address
// in a window are written, the rest only counted, and each count is summarised once its
// window has passed ("412 more refused connections from 127.0.0.1 in the last 60 s"). Time is
// passed in.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace kes::dvrd {

class LogLimiter {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;

    LogLimiter(std::chrono::milliseconds window, uint32_t burst) : window_(window), burst_(burst) {}

    // Whether a line of `kind` ("refused connections") from `address` may be written now.
    bool Allow(const std::string& address, const std::string& kind, TimePoint now);
    // The summaries of windows that have passed by `now`; their counts start afresh.
    std::vector<std::string> Summaries(TimePoint now);

  private:
    struct Count {
        TimePoint start{};
        uint32_t written = 0;
        uint64_t suppressed = 0;
    };
    std::string Summary(const std::pair<std::string, std::string>& key, const Count& c) const;

    // Beyond this many (address, kind) pairs, new addresses share one entry.
    static constexpr size_t kMaxKeys = 1024;

    std::chrono::milliseconds window_;
    uint32_t burst_;
    std::map<std::pair<std::string, std::string>, Count> counts_;
};

}  // namespace kes::dvrd
