// The throttle of failed logins in virtual time: time points are made, never waited for.
#include <gtest/gtest.h>

#include <vector>

#include "dvrd/LoginThrottle.h"

namespace kes::dvrd {
namespace {

using std::chrono::milliseconds;
using TimePoint = LoginThrottle::TimePoint;

constexpr ThrottleSettings kSettings{1000, 8000, 60000, 3};

TEST(LoginThrottle, DelayGrowsIsCappedAndIsForgotten) {
    LoginThrottle throttle(kSettings);
    const TimePoint t0{};
    std::vector<long> delays;
    TimePoint now = t0 + milliseconds(10000);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(throttle.Wait("10.0.0.1", now), milliseconds(0));  // each delay waited out
        throttle.Failed("10.0.0.1", now);
        delays.push_back(throttle.Delay("10.0.0.1", now).count());
        now += throttle.Delay("10.0.0.1", now) + milliseconds(1000);  // global window passes
    }
    EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 8000, 8000}));

    // A try before the delay has passed waits for the rest of it.
    throttle.Failed("10.0.0.1", now);
    EXPECT_EQ(throttle.Wait("10.0.0.1", now + milliseconds(3000)), milliseconds(5000));
    // Other addresses are not held back.
    EXPECT_EQ(throttle.Wait("10.0.0.2", now + milliseconds(3000)), milliseconds(0));
    // Quiet for the forget period: a fresh start.
    EXPECT_EQ(throttle.Delay("10.0.0.1", now + milliseconds(60000)), milliseconds(0));
    throttle.Failed("10.0.0.1", now + milliseconds(61000));
    EXPECT_EQ(throttle.Delay("10.0.0.1", now + milliseconds(61000)), milliseconds(1000));
    // A good login forgets at once.
    throttle.Succeeded("10.0.0.1");
    EXPECT_EQ(throttle.Delay("10.0.0.1", now + milliseconds(61000)), milliseconds(0));
}

TEST(LoginThrottle, FailuresPerSecondAreLimitedOverAllAddresses) {
    LoginThrottle throttle(kSettings);
    const TimePoint now = TimePoint{} + milliseconds(5000);
    for (const char* address : {"10.0.0.1", "10.0.0.2", "10.0.0.3"}) {
        EXPECT_EQ(throttle.Wait(address, now), milliseconds(0));
        throttle.Failed(address, now);
    }
    // A fourth address, never refused, waits for the next second.
    EXPECT_EQ(throttle.Wait("10.0.0.4", now + milliseconds(400)), milliseconds(600));
    EXPECT_EQ(throttle.Wait("10.0.0.4", now + milliseconds(1000)), milliseconds(0));
}

}  // namespace
}  // namespace kes::dvrd
