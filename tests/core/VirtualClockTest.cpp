#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "core/Clock.h"

namespace kes {
namespace {

TEST(VirtualClock, RunsDueCallbacksInOrderDuringSleeps) {
    VirtualClock clock;
    std::vector<int> seen;
    clock.At(4500, [&] { seen.push_back(2); });
    clock.At(1000, [&] { seen.push_back(1); });
    clock.SleepMs(1000);
    EXPECT_EQ(seen, std::vector<int>({1}));
    clock.SleepMs(3000);
    EXPECT_EQ(seen, std::vector<int>({1}));
    EXPECT_EQ(clock.NowMs(), 4000u);
    clock.SleepMs(1000);
    EXPECT_EQ(seen, std::vector<int>({1, 2}));
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>({1000, 3000, 1000}));
}

TEST(VirtualClock, SleepUntilEndsAtTheCallbackAfterWhichDoneHolds) {
    struct Case {
        const char* name;
        uint64_t answerAt;  // 0: never
        bool doneAtStart;
        bool result;
        uint64_t endsAt;
    } cases[] = {
        {"answer within the pause", 250, false, true, 250},
        {"answer at the pause's end", 1000, false, true, 1000},
        {"answer after the pause", 1500, false, false, 1000},
        {"no answer", 0, false, false, 1000},
        {"done before the pause", 0, true, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        VirtualClock clock;
        bool answered = c.doneAtStart;
        int looks = 0;
        std::vector<int> ran;
        clock.At(100, [&] { ran.push_back(100); });  // changes nothing: the pause goes on
        if (c.answerAt != 0) clock.At(c.answerAt, [&] { answered = true; });
        clock.At(1200, [&] { ran.push_back(1200); });
        EXPECT_EQ(clock.SleepUntil(
                      [&] {
                          ++looks;
                          return answered;
                      },
                      1000),
                  c.result);
        EXPECT_EQ(clock.NowMs(), c.endsAt);
        EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>({1000}));
        // Callbacks after the end stay due.
        EXPECT_EQ(ran, c.doneAtStart ? std::vector<int>{} : std::vector<int>{100});
        // done() is looked at first and after every callback, not only at the end.
        if (!c.doneAtStart) {
            EXPECT_GE(looks, 2);
        }
    }
}

// Waits for cond within a bound far below the pauses under test (a minute against ten).
bool Within(const std::function<bool()>& cond) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::yield();
    }
    return true;
}

// A thread that pauses on a real clock. release() lets it end whatever happened, so that a
// failing test ends too.
class Sleeper {
  public:
    Sleeper(std::function<void()> pause, std::function<void()> release)
        : release_(std::move(release)), thread_([this, pause = std::move(pause)] {
              pause();
              ended_ = true;
          }) {}
    ~Sleeper() {
        release_();
        thread_.join();
    }
    bool Ended() {
        return Within([this] { return ended_.load(); });
    }

  private:
    std::atomic<bool> ended_{false};
    std::function<void()> release_;
    std::thread thread_;
};

constexpr uint32_t kTenMinutes = 600'000;

TEST(RealClock, CancelWakesASleepingThread) {
    for (const bool until : {false, true}) {
        SCOPED_TRACE(until ? "SleepUntil" : "SleepMs");
        RealClock clock;
        Sleeper sleeper(
            [&] {
                if (until) {
                    EXPECT_FALSE(clock.SleepUntil([] { return false; }, kTenMinutes));
                } else {
                    clock.SleepMs(kTenMinutes);
                }
            },
            [&] { clock.Wake(); });
        // In the wait, the clock's lock released: the cancel cannot come before the sleep.
        ASSERT_TRUE(Within([&] { return clock.Sleepers() == 1; }));
        clock.Cancel();
        EXPECT_TRUE(sleeper.Ended()) << "the cancel did not wake the sleeper";
        EXPECT_TRUE(clock.Cancelled());
    }
}

TEST(RealClock, SleepUntilEndsWhenWokenWithDoneHolding) {
    RealClock clock;
    WorkerWake link;
    link.Attach(&clock);
    std::atomic<bool> answered{false};
    Sleeper sleeper(
        [&] { EXPECT_TRUE(clock.SleepUntil([&] { return answered.load(); }, kTenMinutes)); },
        [&] { clock.Cancel(); });
    ASSERT_TRUE(Within([&] { return clock.Sleepers() == 1; }));
    // A wake while done() does not hold: the sleeper looks and sleeps on.
    const uint64_t wakeUps = clock.WakeUps();
    link.Wake();
    ASSERT_TRUE(Within([&] { return clock.WakeUps() == wakeUps + 1 && clock.Sleepers() == 1; }))
        << "the wake did not reach the sleeper";
    // The answer, then the wake, as the reply parser does.
    answered = true;
    link.Wake();
    EXPECT_TRUE(sleeper.Ended()) << "the wake did not end the pause";
    EXPECT_EQ(clock.WakeUps(), wakeUps + 2);  // no look in between: nothing polls
    link.Detach(&clock);
    link.Wake();  // no clock attached: nothing happens
}

TEST(RealClock, SleepUntilLooksFirstAndRunsOutAtItsEnd) {
    RealClock clock;
    {
        Sleeper sleeper([&] { EXPECT_TRUE(clock.SleepUntil([] { return true; }, kTenMinutes)); },
                        [&] { clock.Cancel(); });
        EXPECT_TRUE(sleeper.Ended()) << "done() was not looked at before the pause";
    }
    EXPECT_EQ(clock.WakeUps(), 0u);
    RealClock other;
    EXPECT_FALSE(other.SleepUntil([] { return false; }, 1));
}

}  // namespace
}  // namespace kes
