#include "dvrd/LoginThrottle.h"

#include <algorithm>

namespace kes::dvrd {
namespace {
constexpr std::chrono::seconds kWindow{1};
}

void LoginThrottle::Forget(TimePoint now) {
    const Duration quiet(settings_.forgetAfterMs);
    std::erase_if(addresses_, [&](const auto& entry) { return now - entry.second.last >= quiet; });
}

LoginThrottle::Duration LoginThrottle::Delay(const std::string& address, TimePoint now) {
    const auto it = addresses_.find(address);
    if (it == addresses_.end() || it->second.failures == 0) return Duration::zero();
    if (now - it->second.last >= Duration(settings_.forgetAfterMs)) {
        addresses_.erase(it);
        return Duration::zero();
    }
    uint64_t delay = settings_.delayMs;
    for (uint32_t i = 1; i < it->second.failures && delay < settings_.maxDelayMs; ++i) delay *= 2;
    return Duration(std::min<uint64_t>(delay, settings_.maxDelayMs));
}

LoginThrottle::Duration LoginThrottle::Wait(const std::string& address, TimePoint now) {
    Duration wait = Duration::zero();
    const Duration delay = Delay(address, now);
    if (delay > Duration::zero()) {
        const TimePoint allowed = addresses_[address].last + delay;
        if (allowed > now) wait = std::chrono::ceil<Duration>(allowed - now);
    }
    if (now - windowStart_ >= kWindow) {
        windowStart_ = now;
        windowFailures_ = 0;
    } else if (windowFailures_ >= settings_.maxFailuresPerSecond) {
        wait = std::max(wait, std::chrono::ceil<Duration>(windowStart_ + kWindow - now));
    }
    return wait;
}

void LoginThrottle::Failed(const std::string& address, TimePoint now) {
    if (now - windowStart_ >= kWindow) {
        windowStart_ = now;
        windowFailures_ = 0;
    }
    ++windowFailures_;
    if (addresses_.size() >= kMaxTracked && addresses_.count(address) == 0) {
        Forget(now);
        if (addresses_.size() >= kMaxTracked) {
            // Drop the quietest address rather than grow without bound.
            const auto oldest = std::min_element(
                addresses_.begin(), addresses_.end(),
                [](const auto& a, const auto& b) { return a.second.last < b.second.last; });
            addresses_.erase(oldest);
        }
    }
    Record& r = addresses_[address];
    if (r.failures > 0 && now - r.last >= Duration(settings_.forgetAfterMs)) r.failures = 0;
    r.failures = std::min<uint32_t>(r.failures + 1, 64);
    r.last = now;
}

void LoginThrottle::Succeeded(const std::string& address) { addresses_.erase(address); }

}  // namespace kes::dvrd
