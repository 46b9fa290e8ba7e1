/*
 * Provides pauses that can end early, in real and in simulated time. The real clock waits on a
 * condition variable: cancelling ends every pause for good, while a wake-up only makes a
 * conditional pause test its condition again. The virtual clock never blocks for time; a pause
 * runs the callbacks that fall due, on the calling thread, and moves the time forward. WorkerWake
 * passes wake-ups from other threads to whichever clock is attached.
 */
#include "core/Clock.h"

#include <chrono>

namespace kes {

void RealClock::SleepMs(uint32_t ms) {
    std::unique_lock lock(mutex_);
    ++sleepers_;
    // Only cancellation is tested, so Wake() does not shorten a plain sleep.
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
    --sleepers_;
    ++wakeUps_;
}

bool RealClock::SleepUntil(const std::function<bool()>& done, uint32_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex_);
    while (!cancelled_) {
        // A Wake() after this point moves the count, so a change that done() misses below is
        // not lost: the wait then returns at once.
        const uint64_t seen = wakeCalls_;
        // The condition runs unlocked, so it may itself call the clock, whose methods take this
        // same mutex.
        lock.unlock();
        const bool finished = done();
        lock.lock();
        if (finished) return true;
        ++sleepers_;
        const bool woken =
            wake_.wait_until(lock, end, [&] { return cancelled_ || wakeCalls_ != seen; });
        --sleepers_;
        ++wakeUps_;
        if (!woken) break;  // the pause is over
    }
    lock.unlock();
    // After a timeout or a cancel the condition has the last word, so a change at the very end
    // still counts as success.
    return done();
}

void RealClock::Wake() {
    {
        std::lock_guard lock(mutex_);
        ++wakeCalls_;
    }
    wake_.notify_all();
}

uint64_t RealClock::NowMs() {
    using namespace std::chrono;
    return duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count();
}

void RealClock::Cancel() {
    {
        std::lock_guard lock(mutex_);
        cancelled_ = true;
    }
    wake_.notify_all();
}

bool RealClock::Cancelled() const {
    std::lock_guard lock(mutex_);
    return cancelled_;
}

int RealClock::Sleepers() const {
    std::lock_guard lock(mutex_);
    return sleepers_;
}

uint64_t RealClock::WakeUps() const {
    std::lock_guard lock(mutex_);
    return wakeUps_;
}

// Runs callbacks in order of due time up to and including end, asking stop after each. From 100
// with end 150 and a callback at 120, time moves to 120; if stop then holds, it stays there,
// otherwise it goes on to 150.
bool VirtualClock::RunUntil(uint64_t end, const std::function<bool()>& stop) {
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            auto it = due_.begin();
            if (it == due_.end() || it->first > end) {
                now_ = end;
                return false;
            }
            // An entry already overdue runs at the present time; the clock does not go back.
            if (it->first > now_) now_ = it->first;
            // Taken out of the queue and run after the lock is released, so a callback may
            // schedule another with At() or read the time.
            fn = std::move(it->second);
            due_.erase(it);
        }
        fn();
        if (stop()) return true;
    }
}

void VirtualClock::SleepMs(uint32_t ms) {
    uint64_t end;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(ms);
        end = now_ + ms;
    }
    RunUntil(end, [] { return false; });
}

bool VirtualClock::SleepUntil(const std::function<bool()>& done, uint32_t ms) {
    uint64_t end;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(ms);
        end = now_ + ms;
    }
    if (done()) return true;
    RunUntil(end, done);
    return done();
}

uint64_t VirtualClock::NowMs() {
    std::lock_guard lock(mutex_);
    return now_;
}

void VirtualClock::At(uint64_t atMs, std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    due_.emplace(atMs, std::move(fn));
}

std::vector<uint32_t> VirtualClock::Sleeps() const {
    std::lock_guard lock(mutex_);
    return sleeps_;
}

void VirtualClock::ClearSleeps() {
    std::lock_guard lock(mutex_);
    sleeps_.clear();
}

void WorkerWake::Attach(Clock* clock) {
    std::lock_guard lock(mutex_);
    clock_ = clock;
}

void WorkerWake::Detach(Clock* clock) {
    std::lock_guard lock(mutex_);
    // A late detach by an earlier clock leaves a newer one attached.
    if (clock_ == clock) clock_ = nullptr;
}

void WorkerWake::Wake() {
    // Under the lock, so that a worker that detaches waits until its clock is no longer used.
    std::lock_guard lock(mutex_);
    if (clock_ != nullptr) clock_->Wake();
}

}  // namespace kes
