/*
 * Counts lines per address and kind: Allow spends a burst and then only counts, and Summaries,
 * called from time to time, reports the counts and drops passed windows, which frees their burst.
 */
#include "dvrd/LogLimiter.h"

namespace kes::dvrd {

std::string LogLimiter::Summary(const std::pair<std::string, std::string>& key,
                                const Count& c) const {
    return std::to_string(c.suppressed) + " more " + key.second + " from " + key.first +
           " in the last " + std::to_string(window_.count() / 1000) + " s";
}

bool LogLimiter::Allow(const std::string& address, const std::string& kind, TimePoint now) {
    std::pair<std::string, std::string> key{address, kind};
    // Existing pairs keep their own count even when the map is full.
    if (counts_.size() >= kMaxKeys && counts_.count(key) == 0) key.first = "other addresses";
    Count& c = counts_[key];
    if (c.written == 0 && c.suppressed == 0) c.start = now;
    if (c.written < burst_) {
        ++c.written;
        return true;
    }
    ++c.suppressed;
    return false;
}

std::vector<std::string> LogLimiter::Summaries(TimePoint now) {
    std::vector<std::string> lines;
    for (auto it = counts_.begin(); it != counts_.end();) {
        // Only this erasure ends a window; Allow itself never checks how old a count is.
        if (now - it->second.start < window_) {
            ++it;
            continue;
        }
        if (it->second.suppressed > 0) lines.push_back(Summary(it->first, it->second));
        it = counts_.erase(it);
    }
    return lines;
}

}  // namespace kes::dvrd
