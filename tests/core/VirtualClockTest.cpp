#include <gtest/gtest.h>

#include <atomic>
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

TEST(RealClock, CancelWakesSleepers) {
    RealClock clock;
    std::thread sleeper([&] { clock.SleepMs(60'000); });
    clock.Cancel();
    sleeper.join();  // returns promptly, or the test times out
    EXPECT_TRUE(clock.Cancelled());
}

}  // namespace
}  // namespace kes

namespace kes {
namespace {

TEST(RealClock, SleepUntilEndsWhenDoneHolds) {
    RealClock clock;
    std::atomic<bool> answered{false};
    std::thread answer([&] { answered = true; });
    // Would pause a minute; ends as soon as the answer is seen.
    EXPECT_TRUE(clock.SleepUntil([&] { return answered.load(); }, 60'000));
    answer.join();
    EXPECT_FALSE(clock.SleepUntil([] { return false; }, 1));
}

}  // namespace
}  // namespace kes
