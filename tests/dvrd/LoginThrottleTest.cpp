// The throttle of failed logins in virtual time: time points are made, never waited for.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dvrd/LoginThrottle.h"

namespace kes::dvrd {
namespace {

using std::chrono::milliseconds;
using TimePoint = LoginThrottle::TimePoint;

constexpr ThrottleSettings kSettings{1000, 8000, 60000, 3, 3600000};
const TimePoint kStart = TimePoint{} + milliseconds(100000);

// One login that fails, when the throttle lets it; false when it was refused.
bool Fail(LoginThrottle& t, const std::string& source, TimePoint now,
          const std::string& user = "guess") {
    const auto a = t.Admit(source, user, now);
    if (!a.ticket) return false;
    t.Failed(*a.ticket, now);
    return true;
}

bool LogIn(LoginThrottle& t, const std::string& source, const std::string& user, TimePoint now) {
    const auto a = t.Admit(source, user, now);
    if (!a.ticket) return false;
    t.Succeeded(*a.ticket, now);
    return true;
}

TEST(LoginThrottle, DelayGrowsIsCappedAndIsForgotten) {
    LoginThrottle throttle(kSettings);
    std::vector<long> delays;
    TimePoint now = kStart;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(Fail(throttle, "10.0.0.1", now));  // each delay waited out
        delays.push_back(throttle.Delay("10.0.0.1", now).count());
        now += throttle.Delay("10.0.0.1", now) + milliseconds(1000);  // the budget refills
    }
    EXPECT_EQ(delays, (std::vector<long>{1000, 2000, 4000, 8000, 8000, 8000}));

    // A try before the delay has passed is refused at once, told the rest of it.
    ASSERT_TRUE(Fail(throttle, "10.0.0.1", now));
    const auto early = throttle.Admit("10.0.0.1", "guess", now + milliseconds(3000));
    EXPECT_FALSE(early.ticket);
    EXPECT_EQ(early.retryAfter, milliseconds(5000));
    // Other addresses are not held back.
    EXPECT_TRUE(throttle.Admit("10.0.0.2", "guess", now + milliseconds(3000)).ticket);
    // Quiet for the forget period: a fresh start.
    EXPECT_EQ(throttle.Delay("10.0.0.1", now + milliseconds(60000)), milliseconds(0));
    ASSERT_TRUE(Fail(throttle, "10.0.0.1", now + milliseconds(61000)));
    EXPECT_EQ(throttle.Delay("10.0.0.1", now + milliseconds(61000)), milliseconds(1000));
    // A good login forgets at once.
    EXPECT_TRUE(LogIn(throttle, "10.0.0.1", "admin", now + milliseconds(62000)));
    EXPECT_EQ(throttle.Delay("10.0.0.1", now + milliseconds(62000)), milliseconds(0));
}

TEST(LoginThrottle, AbandonedProofsCountForNothingAndFailedSourcesGoOneAtATime) {
    LoginThrottle throttle(kSettings);
    const auto a = throttle.Admit("10.0.0.1", "admin", kStart);
    ASSERT_TRUE(a.ticket);
    throttle.Abandoned(*a.ticket, kStart);
    EXPECT_FALSE(throttle.HasFailed("10.0.0.1", kStart));

    ASSERT_TRUE(Fail(throttle, "10.0.0.1", kStart));
    const TimePoint later = kStart + milliseconds(1500);
    const auto first = throttle.Admit("10.0.0.1", "admin", later);
    ASSERT_TRUE(first.ticket);
    // A second proof in parallel would be a second guess for one delay.
    EXPECT_FALSE(throttle.Admit("10.0.0.1", "admin", later).ticket);
    throttle.Abandoned(*first.ticket, later);
    EXPECT_EQ(throttle.Delay("10.0.0.1", later), milliseconds(1000));  // not a second failure
    EXPECT_TRUE(throttle.Admit("10.0.0.1", "admin", later).ticket);
}

TEST(LoginThrottle, BudgetSlowsOnlySourcesThatHaveFailed) {
    LoginThrottle throttle(kSettings);
    // Three sources fail once each and use up the second's budget of three.
    for (const char* s : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
        ASSERT_TRUE(Fail(throttle, s, kStart));
    // Their delays have passed, but the budget is spent: each is told when to come back.
    const TimePoint t1 = kStart + milliseconds(1000);
    ASSERT_TRUE(Fail(throttle, "10.0.0.4", kStart));  // a fresh source: never refused
    const auto held = throttle.Admit("10.0.0.1", "guess", t1 - milliseconds(1));
    EXPECT_FALSE(held.ticket);
    EXPECT_GT(held.retryAfter, milliseconds(0));
    // A source that has not failed goes on, however much is owed.
    for (int i = 0; i < 20; ++i) EXPECT_TRUE(Fail(throttle, "10.1.0." + std::to_string(i), t1));
    EXPECT_TRUE(throttle.Admit("10.2.0.1", "admin", t1).ticket);
    // The owed failures hold the failed sources back that much longer: 20 failures at 3 a
    // second are about 7 s.
    const auto owed = throttle.Admit("10.0.0.1", "guess", t1);
    EXPECT_FALSE(owed.ticket);
    EXPECT_GE(owed.retryAfter, milliseconds(6000));
    EXPECT_TRUE(throttle.Admit("10.0.0.1", "guess", t1 + owed.retryAfter).ticket);
}

TEST(LoginThrottle, KnownAddressKeepsItsWayInWhileItsSourceIsThrottled) {
    LoginThrottle throttle(kSettings);
    ASSERT_TRUE(LogIn(throttle, "10.0.0.9", "admin", kStart));
    TimePoint now = kStart + milliseconds(1000);
    // A guesser behind the same address, and many elsewhere spending the budget.
    for (int i = 0; i < 5; ++i, now += milliseconds(100)) {
        Fail(throttle, "10.0.0.9", now);
        for (int j = 0; j < 10; ++j)
            Fail(throttle, "10.3." + std::to_string(i) + "." + std::to_string(j), now);
    }
    EXPECT_TRUE(throttle.HasFailed("10.0.0.9", now));
    EXPECT_FALSE(throttle.Admit("10.0.0.9", "other", now).ticket);
    EXPECT_TRUE(LogIn(throttle, "10.0.0.9", "admin", now));
    // Its own mistakes slow it down like any address's.
    ASSERT_TRUE(Fail(throttle, "10.0.0.9", now, "admin"));
    EXPECT_FALSE(throttle.Admit("10.0.0.9", "admin", now + milliseconds(500)).ticket);
    EXPECT_TRUE(LogIn(throttle, "10.0.0.9", "admin", now + milliseconds(1000)));
    // Known for a while only.
    const auto later = throttle.Admit("10.0.0.9", "admin", now + milliseconds(3700000));
    ASSERT_TRUE(later.ticket);
    EXPECT_FALSE(later.ticket->known);
}

// The attack of the field, in virtual time: 1000 addresses, each trying again 1 s after every
// answer, for 300 s. A user from a fresh address and from the address of an earlier login gets
// in at any moment; the wrong passwords looked at stay within the budget.
TEST(LoginThrottle, ManyGuessingAddressesStayWithinTheBudgetAndLockNobodyOut) {
    constexpr ThrottleSettings kDefaults{};
    LoginThrottle throttle(kDefaults);
    ASSERT_TRUE(LogIn(throttle, "127.0.0.1", "admin", kStart));
    constexpr int kAddresses = 1000;
    constexpr int kSeconds = 300;
    std::vector<TimePoint> next(kAddresses, kStart);
    uint64_t tried = 0, refused = 0;
    int fresh = 0;
    for (TimePoint now = kStart; now < kStart + std::chrono::seconds(kSeconds);
         now += milliseconds(10)) {
        for (int i = 0; i < kAddresses; ++i) {
            if (now < next[i]) continue;
            const std::string source =
                "127.0." + std::to_string(1 + i / 250) + "." + std::to_string(1 + i % 250);
            if (Fail(throttle, source, now)) {
                ++tried;
            } else {
                ++refused;
            }
            next[i] = now + std::chrono::seconds(1);
        }
        if ((now - kStart) % std::chrono::seconds(7) == milliseconds(0)) {
            EXPECT_TRUE(LogIn(throttle, "127.0.9." + std::to_string(++fresh), "admin", now));
            EXPECT_TRUE(LogIn(throttle, "127.0.0.1", "admin", now));
        }
    }
    // The budget's refill over the run and its first fill, give or take the users' logins.
    EXPECT_LE(tried, uint64_t{kDefaults.maxFailuresPerSecond} * kSeconds + 10);
    EXPECT_GE(tried, uint64_t{kAddresses});  // every address had its first try
    EXPECT_GT(refused, tried);
    EXPECT_LE(throttle.Tracked(), size_t{kAddresses});
}

TEST(LoginThrottle, TableOfSourcesIsBoundedAndDropsTheQuietest) {
    LoginThrottle throttle(kSettings);
    const auto source = [](int i) {
        return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
               std::to_string(i % 256);
    };
    constexpr int kSources = LoginThrottle::kMaxTracked + 3000;
    for (int i = 0; i < kSources; ++i)
        ASSERT_TRUE(Fail(throttle, source(i), kStart + milliseconds(i)));
    const TimePoint end = kStart + milliseconds(kSources);
    EXPECT_EQ(throttle.Tracked(), LoginThrottle::kMaxTracked);
    EXPECT_FALSE(throttle.HasFailed(source(0), end));
    EXPECT_TRUE(throttle.HasFailed(source(3000), end));
    EXPECT_TRUE(throttle.HasFailed(source(kSources - 1), end));
}

TEST(LoginThrottle, SourcesAreAddressesOrIpv6Slash64) {
    EXPECT_EQ(ThrottleSource("127.0.1.7"), "127.0.1.7");
    EXPECT_EQ(ThrottleSource("::ffff:192.0.2.1"), "192.0.2.1");
    EXPECT_EQ(ThrottleSource("2001:db8:1:2:aaaa::1"), "2001:db8:1:2::/64");
    EXPECT_EQ(ThrottleSource("2001:db8:1:2:ffff:1:2:3"), "2001:db8:1:2::/64");
    EXPECT_NE(ThrottleSource("2001:db8:1:3::1"), ThrottleSource("2001:db8:1:2::1"));
    EXPECT_EQ(ThrottleSource("?"), "?");
}

}  // namespace
}  // namespace kes::dvrd
