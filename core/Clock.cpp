#include "core/Clock.h"

#include <chrono>

namespace kes {

void RealClock::SleepMs(uint32_t ms) {
    std::unique_lock lock(mutex_);
    wake_.wait_for(lock, std::chrono::milliseconds(ms), [this] { return cancelled_; });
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
