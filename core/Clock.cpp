#include "core/Clock.h"

#include <algorithm>
#include <chrono>

namespace kes {

void RealClock::SleepMs(uint32_t ms) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
}

bool RealClock::SleepUntil(const std::function<bool()>& done, uint32_t ms) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    std::unique_lock lock(mutex_);
    while (!cancelled_) {
        lock.unlock();
        const bool finished = done();
        lock.lock();
        if (finished) return true;
        const auto now = std::chrono::steady_clock::now();
        if (now >= end) break;
        wake_.wait_for(lock, std::min<std::chrono::steady_clock::duration>(
                                 end - now, std::chrono::milliseconds(kLookMs)));
    }
    lock.unlock();
    return done();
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

void VirtualClock::SleepMs(uint32_t ms) {
    uint64_t end;
    {
        std::lock_guard lock(mutex_);
        sleeps_.push_back(ms);
        end = now_ + ms;
    }
    for (;;) {
        std::function<void()> fn;
        {
            std::lock_guard lock(mutex_);
            auto it = due_.begin();
            if (it == due_.end() || it->first > end) {
                now_ = end;
                return;
            }
            if (it->first > now_) now_ = it->first;
            fn = std::move(it->second);
            due_.erase(it);
        }
        fn();
    }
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

}  // namespace kes
