// The throttle of failed logins in virtual time: time points are made, never waited for.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <queue>
#include <string>
#include <utility>
#include <vector>

#include "dvrd/DeviceCredentials.h"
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

TEST(LoginThrottle, AbandonedLoginsCountAgainstTheirSourceAndFailedSourcesGoOneAtATime) {
    LoginThrottle throttle(kSettings);
    // A challenge left without its proof is no free place: the source waits as after a failure,
    // but no password was looked at, so the budget is untouched.
    const auto a = throttle.Admit("10.0.0.1", "admin", kStart);
    ASSERT_TRUE(a.ticket);
    throttle.Abandoned(*a.ticket, kStart);
    EXPECT_TRUE(throttle.HasFailed("10.0.0.1", kStart));
    EXPECT_EQ(throttle.Delay("10.0.0.1", kStart), milliseconds(1000));
    EXPECT_FALSE(throttle.Admit("10.0.0.1", "admin", kStart + milliseconds(500)).ticket);
    for (const char* s : {"10.0.0.2", "10.0.0.3", "10.0.0.4"})
        ASSERT_TRUE(Fail(throttle, s, kStart));  // the whole budget of three

    ASSERT_TRUE(Fail(throttle, "10.0.0.1", kStart + milliseconds(1000)));
    const TimePoint later = kStart + milliseconds(5000);
    const auto first = throttle.Admit("10.0.0.1", "admin", later);
    ASSERT_TRUE(first.ticket);
    // A second proof in parallel would be a second guess for one delay.
    EXPECT_FALSE(throttle.Admit("10.0.0.1", "admin", later).ticket);
    throttle.Abandoned(*first.ticket, later);
    EXPECT_EQ(throttle.Delay("10.0.0.1", later), milliseconds(4000));  // three, doubled twice
}

TEST(LoginThrottle, NewSourcesGoFirstDownToAReserveAndTheRestWaitForTheBudget) {
    LoginThrottle throttle(kSettings);
    // Three sources fail once each and use up the budget of three a second.
    for (const char* s : {"10.0.0.1", "10.0.0.2", "10.0.0.3"})
        ASSERT_TRUE(Fail(throttle, s, kStart));
    // Their delays have passed at 1 s, but new sources have drawn the budget below zero: the
    // failed sources are told when it is paid back.
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(Fail(throttle, "10.1.0." + std::to_string(i), kStart));
    const TimePoint t1 = kStart + milliseconds(1000);
    const auto held = throttle.Admit("10.0.0.1", "guess", t1);
    EXPECT_FALSE(held.ticket);
    EXPECT_EQ(held.retryAfter, milliseconds(334));  // from 0 back to 1 at 3 a second
    // A new source may draw it down to one second's worth below zero, no further...
    ASSERT_TRUE(Fail(throttle, "10.1.0.3", t1));
    ASSERT_TRUE(Fail(throttle, "10.1.0.4", t1));
    ASSERT_TRUE(Fail(throttle, "10.1.0.5", t1));
    const auto refused = throttle.Admit("10.1.0.6", "guess", t1);
    EXPECT_FALSE(refused.ticket);
    EXPECT_EQ(refused.retryAfter, milliseconds(1334));  // from -3 back to 1
    // ... and a refused source has been seen: it waits with the others, behind new ones.
    EXPECT_TRUE(throttle.Suspect("10.1.0.6", t1));
    const TimePoint t2 = t1 + milliseconds(1000);  // the budget is back at zero
    EXPECT_FALSE(throttle.Admit("10.1.0.6", "guess", t2).ticket);
    EXPECT_TRUE(throttle.Admit("10.2.0.1", "admin", t2).ticket);
    EXPECT_TRUE(throttle.Admit("10.1.0.6", "guess", t2 + milliseconds(334)).ticket);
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
    // The user there stands apart from the guesser (the pending pool tells them apart by it);
    // other names and addresses do not.
    EXPECT_TRUE(throttle.KnownInGoodStanding("10.0.0.9", "admin", now));
    EXPECT_FALSE(throttle.KnownInGoodStanding("10.0.0.9", "other", now));
    EXPECT_FALSE(throttle.KnownInGoodStanding("10.0.0.8", "admin", now));
    EXPECT_TRUE(throttle.HasKnownUser("10.0.0.9", now));
    EXPECT_FALSE(throttle.HasKnownUser("10.0.0.8", now));
    EXPECT_TRUE(LogIn(throttle, "10.0.0.9", "admin", now));
    // Its own mistakes slow it down like any address's, and cost its standing until a good
    // login.
    ASSERT_TRUE(Fail(throttle, "10.0.0.9", now, "admin"));
    EXPECT_FALSE(throttle.KnownInGoodStanding("10.0.0.9", "admin", now));
    EXPECT_FALSE(throttle.Admit("10.0.0.9", "admin", now + milliseconds(500)).ticket);
    EXPECT_TRUE(LogIn(throttle, "10.0.0.9", "admin", now + milliseconds(1000)));
    EXPECT_TRUE(throttle.KnownInGoodStanding("10.0.0.9", "admin", now + milliseconds(1000)));
    EXPECT_FALSE(throttle.KnownInGoodStanding("10.0.0.9", "admin", now + milliseconds(3700000)));
    EXPECT_FALSE(throttle.HasKnownUser("10.0.0.9", now + milliseconds(3700000)));
    // Known for a while only.
    const auto later = throttle.Admit("10.0.0.9", "admin", now + milliseconds(3700000));
    ASSERT_TRUE(later.ticket);
    EXPECT_FALSE(later.ticket->known);
}

// Guessers on `addresses` sources, each trying again 1 s after every answer, for `seconds`, as
// the attacks of the field did; every 2 s a user logs in from a new address and from the
// address of an earlier login. Counts the wrong passwords looked at and the users refused.
// Logins admitted together (a flood of new addresses arrives while its clients derive their
// proofs): the proofs looked at stay within the budget and its reserve, the others are told to
// wait when they come, and a user from yet another new address is not held back by them.
TEST(LoginThrottle, ProofsAdmittedTogetherAreLookedAtWithinTheBudget) {
    LoginThrottle throttle(kSettings);
    std::vector<LoginThrottle::Ticket> tickets;
    for (int i = 0; i < 100; ++i) {
        auto a = throttle.Admit("10.1.0." + std::to_string(i), "guess", kStart);
        ASSERT_TRUE(a.ticket);
        tickets.push_back(*a.ticket);
    }
    const TimePoint proofs = kStart + milliseconds(300);
    int looked = 0;
    for (const auto& t : tickets) {
        if (throttle.BeforeProof(t, proofs) > milliseconds(0)) continue;
        throttle.Failed(t, proofs);
        ++looked;
    }
    EXPECT_EQ(looked, 6);  // the budget of 3 and the reserve of 3 for new sources
    // Those told to wait have been seen: they wait for the budget, behind new sources.
    EXPECT_TRUE(throttle.Suspect("10.1.0.99", proofs));
    const TimePoint later = proofs + milliseconds(400);
    auto user = throttle.Admit("10.2.0.1", "admin", later);
    ASSERT_TRUE(user.ticket);
    EXPECT_EQ(throttle.BeforeProof(*user.ticket, later), milliseconds(0));
    throttle.Succeeded(*user.ticket, later);
    // Sources that failed, admitted together once the budget is full again: as many proofs are
    // looked at as it holds, the next one waits, and is let in once the budget is back.
    const TimePoint t2 = later + milliseconds(10000);
    std::vector<LoginThrottle::Ticket> again;
    for (int i = 0; i < 4; ++i) {
        auto a = throttle.Admit("10.1.0." + std::to_string(i), "guess", t2);
        ASSERT_TRUE(a.ticket) << i;
        again.push_back(*a.ticket);
    }
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(throttle.BeforeProof(again[i], t2), milliseconds(0)) << i;
        throttle.Failed(again[i], t2);
    }
    const auto wait = throttle.BeforeProof(again[3], t2);
    EXPECT_EQ(wait, milliseconds(334));  // from 0 back to 1 at 3 a second
    EXPECT_TRUE(throttle.Admit("10.1.0.3", "guess", t2 + wait).ticket);
}

struct Flood {
    uint64_t tried = 0, refused = 0, usersRefused = 0, userLogins = 0;
};
Flood RunFlood(LoginThrottle& throttle, int addresses, int seconds,
               const std::function<std::string(int)>& source) {
    Flood f;
    EXPECT_TRUE(LogIn(throttle, "127.0.0.1", "admin", kStart));
    // Each guesser's next try, in order of time: the run costs one step per try.
    std::priority_queue<std::pair<TimePoint, int>, std::vector<std::pair<TimePoint, int>>,
                        std::greater<>>
        next;
    for (int i = 0; i < addresses; ++i) next.emplace(kStart + milliseconds(i % 1000), i);
    const TimePoint end = kStart + std::chrono::seconds(seconds);
    TimePoint userAt = kStart + milliseconds(1500);
    int fresh = 0;
    while (!next.empty() && next.top().first < end) {
        const auto [now, i] = next.top();
        next.pop();
        while (userAt <= now) {
            ++f.userLogins;
            f.usersRefused +=
                !LogIn(throttle, "127.200.0." + std::to_string(++fresh % 250), "admin", userAt);
            f.usersRefused += !LogIn(throttle, "127.0.0.1", "admin", userAt);
            userAt += std::chrono::seconds(2);
        }
        if (Fail(throttle, source(i), now)) {
            ++f.tried;
        } else {
            ++f.refused;
        }
        next.emplace(now + std::chrono::seconds(1), i);
    }
    return f;
}

std::string V4(int i) {
    return "10." + std::to_string(i / 65536) + "." + std::to_string(i / 256 % 256) + "." +
           std::to_string(i % 256);
}

// The attack of the field in virtual time, with tables of any size: the wrong passwords looked
// at stay within the budget (its refill over the run, its first fill and the reserve for new
// sources), however many addresses there are and however few the table remembers, and a user
// from a new address and from the address of an earlier login gets in every time.
TEST(LoginThrottle, FloodsOfAnyWidthStayWithinTheBudgetAndLockNobodyOut) {
    struct Case {
        int addresses;
        size_t maxTracked;
        int seconds;
    };
    for (const Case c : {Case{1000, ThrottleSettings{}.maxTracked, 60}, Case{2000, 64, 30},
                         Case{20000, ThrottleSettings{}.maxTracked, 8}}) {
        SCOPED_TRACE(std::to_string(c.addresses) + " addresses, table of " +
                     std::to_string(c.maxTracked));
        ThrottleSettings settings;
        settings.maxTracked = c.maxTracked;
        LoginThrottle throttle(settings);
        const Flood f = RunFlood(throttle, c.addresses, c.seconds, V4);
        const uint64_t budget = uint64_t{settings.maxFailuresPerSecond} * (c.seconds + 2);
        EXPECT_LE(f.tried, budget);
        EXPECT_GT(f.refused, f.tried);
        EXPECT_GE(f.userLogins, 4u);
        EXPECT_EQ(f.usersRefused, 0u);
        EXPECT_LE(throttle.Tracked(), c.maxTracked);
    }
}

TEST(LoginThrottle, ARefusalSaysWhetherTheBudgetOrTheSourceHeldItBack) {
    LoginThrottle throttle(kSettings);
    TimePoint now = kStart;
    ASSERT_TRUE(Fail(throttle, "10.0.0.1", now));
    const auto own = throttle.Admit("10.0.0.1", "guess", now);
    ASSERT_FALSE(own.ticket);
    EXPECT_FALSE(own.budget);
    // Others spend the budget: an address that waited out its own delay is held back by it.
    now += milliseconds(1500);
    for (int i = 2; i < 40; ++i) Fail(throttle, "10.0.1." + std::to_string(i), now);
    const auto budget = throttle.Admit("10.0.0.1", "guess", now);
    ASSERT_FALSE(budget.ticket);
    EXPECT_TRUE(budget.budget);
}

TEST(LoginThrottle, ADeviceCredentialGoesOutsideTheBudgetAndItsAddressWithItsOwnLockOut) {
    LoginThrottle throttle(kSettings);
    TimePoint now = kStart;
    // A guesser behind the technician's address, and a flood that spends the budget.
    for (int i = 0; i < 3; ++i) Fail(throttle, "10.0.0.1", now + milliseconds(i * 9000));
    now += milliseconds(20000);
    for (int i = 0; i < 40; ++i) Fail(throttle, "10.0.2." + std::to_string(i), now);
    ASSERT_FALSE(throttle.Admit("10.0.0.1", "admin", now).ticket);
    ASSERT_FALSE(throttle.Admit("10.0.3.1", "admin", now).ticket);  // even a fresh address

    // With the device's credential: in, from its address or any other.
    for (const char* source : {"10.0.0.1", "10.0.3.1"}) {
        const auto a = throttle.Admit(source, "admin", now, "dev1");
        ASSERT_TRUE(a.ticket) << source;
        EXPECT_EQ(throttle.BeforeProof(*a.ticket, now), milliseconds(0));
        throttle.Succeeded(*a.ticket, now);
    }
    // A stolen credential guesses slowly: its failures lock the device out, not the others.
    const auto wrong = throttle.Admit("10.0.4.1", "admin", now, "dev2");
    ASSERT_TRUE(wrong.ticket);
    throttle.Failed(*wrong.ticket, now);
    const auto again = throttle.Admit("10.0.4.1", "admin", now, "dev2");
    EXPECT_FALSE(again.ticket);
    EXPECT_EQ(again.retryAfter, milliseconds(1000));
    EXPECT_TRUE(throttle.Admit("10.0.4.1", "admin", now, "dev1").ticket);
}

TEST(LoginThrottle, ALoginTheDaemonDroppedCountsAgainstNobody) {
    LoginThrottle throttle(kSettings);
    TimePoint now = kStart;
    ASSERT_TRUE(Fail(throttle, "10.0.0.1", now));
    now += milliseconds(1500);
    for (int i = 0; i < 3; ++i) {
        const auto a = throttle.Admit("10.0.0.1", "admin", now);
        ASSERT_TRUE(a.ticket) << i;
        throttle.Dropped(*a.ticket);  // the next is not held back as one under way
    }
    EXPECT_EQ(throttle.Delay("10.0.0.1", now), milliseconds(1000));
}

TEST(DeviceCredentials, OnlyOursForItsUserPass) {
    const DeviceCredentials devices("daemon key");
    const std::string credential = devices.Issue("admin");
    const auto id = devices.Check("admin", credential);
    ASSERT_TRUE(id);
    EXPECT_EQ(id->size(), 32u);
    EXPECT_NE(devices.Issue("admin"), credential);  // one per device

    std::string tampered = credential;
    tampered.back() = tampered.back() == '0' ? '1' : '0';
    const std::pair<const char*, std::string> refused[] = {
        {"another user's", credential},
        {"tampered", tampered},
        {"empty", ""},
        {"garbage", "kd1.zz.zz"},
        {"too long", credential + std::string(200, 'a')},
    };
    for (const auto& [what, text] : refused) {
        const std::string user = std::string(what) == "another user's" ? "bob" : "admin";
        EXPECT_FALSE(devices.Check(user, text)) << what;
    }
    // A daemon with another key (a new TLS key) takes none of the old ones.
    EXPECT_FALSE(DeviceCredentials("new key").Check("admin", credential));
}

TEST(LoginThrottle, TableOfSourcesIsBoundedAndDropsTheQuietest) {
    ThrottleSettings settings = kSettings;
    settings.maxFailuresPerSecond = 1000000;
    settings.maxTracked = 100;
    LoginThrottle throttle(settings);
    constexpr int kSources = 130;
    for (int i = 0; i < kSources; ++i) ASSERT_TRUE(Fail(throttle, V4(i), kStart + milliseconds(i)));
    const TimePoint end = kStart + milliseconds(kSources);
    EXPECT_EQ(throttle.Tracked(), 100u);
    EXPECT_FALSE(throttle.HasFailed(V4(0), end));
    EXPECT_TRUE(throttle.HasFailed(V4(30), end));
    EXPECT_TRUE(throttle.HasFailed(V4(kSources - 1), end));
    // Forgotten by the table, still not taken for new.
    EXPECT_TRUE(throttle.Suspect(V4(0), end));
    EXPECT_FALSE(throttle.Suspect(V4(kSources), end));
}

// Many /64s of one /48 failing make the /48 one source: a new /64 there is not new, and the
// delays are the /48's; other /48s are not touched.
TEST(LoginThrottle, ManyPrefixesOfOneSlash48CountAsOneSource) {
    LoginThrottle throttle(kSettings);
    const auto prefix = [](int site, int i) {
        return ThrottleSource("2001:db8:" + std::to_string(site) + ":" + std::to_string(i) + "::1");
    };
    TimePoint now = kStart;
    for (size_t i = 0; i < LoginThrottle::kWidenAfter; ++i, now += milliseconds(1000))
        ASSERT_TRUE(Fail(throttle, prefix(1, static_cast<int>(i)), now));
    // The next /64 of that /48 counts as the /48, which has no failures of its own yet.
    const auto wide = throttle.Admit(prefix(1, 100), "guess", now);
    ASSERT_TRUE(wide.ticket);
    EXPECT_EQ(wide.ticket->key, "2001:db8:1::/48");
    throttle.Failed(*wide.ticket, now);
    EXPECT_FALSE(throttle.Admit(prefix(1, 101), "guess", now + milliseconds(500)).ticket);
    EXPECT_TRUE(throttle.HasFailed(prefix(1, 102), now));
    EXPECT_TRUE(throttle.Admit(prefix(2, 100), "guess", now + milliseconds(500)).ticket);
    // A user logging in from there keeps the address it logged in from before.
    const std::string user = ThrottleSource("2001:db8:3::1");
    ASSERT_TRUE(LogIn(throttle, user, "admin", now));
    for (int i = 0; i < 9; ++i) Fail(throttle, prefix(3, i + 1), now + milliseconds(1000 * i));
    EXPECT_TRUE(LogIn(throttle, user, "admin", now + milliseconds(9000)));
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
