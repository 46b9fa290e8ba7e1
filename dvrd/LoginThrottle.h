// How fast logins may fail: per source address an exponential delay after each failed login,
// capped, and forgotten after a quiet period; and a limit on failed logins per second over all
// addresses. Time is passed in, so the rules run the same in virtual time.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>

namespace kes::dvrd {

struct ThrottleSettings {
    uint32_t delayMs = 1000;             // after the first failed login from an address
    uint32_t maxDelayMs = 30000;         // the delay doubles per failure up to this
    uint32_t forgetAfterMs = 600000;     // an address without failures this long starts afresh
    uint32_t maxFailuresPerSecond = 10;  // all addresses together
};

class LoginThrottle {
  public:
    using TimePoint = std::chrono::steady_clock::time_point;
    using Duration = std::chrono::milliseconds;

    explicit LoginThrottle(ThrottleSettings settings) : settings_(settings) {}

    // How long a login from `address` must wait before its proof is looked at; zero when it
    // may go on now.
    Duration Wait(const std::string& address, TimePoint now);
    // A login from `address` failed at `now`.
    void Failed(const std::string& address, TimePoint now);
    // A login from `address` succeeded: its failures are forgotten.
    void Succeeded(const std::string& address);
    // The delay that follows the failures so far (zero for none).
    Duration Delay(const std::string& address, TimePoint now);
    size_t Tracked() const { return addresses_.size(); }

  private:
    struct Record {
        uint32_t failures = 0;
        TimePoint last{};
    };
    void Forget(TimePoint now);

    // Bounds the memory an attacker with many addresses can make us use.
    static constexpr size_t kMaxTracked = 4096;

    ThrottleSettings settings_;
    std::map<std::string, Record> addresses_;
    TimePoint windowStart_{};
    uint32_t windowFailures_ = 0;
};

}  // namespace kes::dvrd
