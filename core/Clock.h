// The one source of pauses and time for all protocol logic. Production code sleeps on the
// real clock; tests hand in a VirtualClock so that a 70-second wait costs nothing and the
// number and length of pauses can be asserted exactly.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

namespace kes {

class Clock {
  public:
    virtual ~Clock() = default;
    // Pauses the calling thread. Returns early (without error) once the clock is cancelled.
    virtual void SleepMs(uint32_t ms) = 0;
    // Milliseconds since an arbitrary start.
    virtual uint64_t NowMs() = 0;
    // A pause of ms that may end early once done() holds, so that a wait for an answer ends
    // when the answer comes rather than at the end of its poll step. The default is the plain
    // pause (virtual time keeps the exact steps). Returns done() at the end.
    virtual bool SleepUntil(const std::function<bool()>& done, uint32_t ms) {
        SleepMs(ms);
        return done();
    }
};

// Real time, with sleeps that Cancel() cuts short so that workers end promptly on shutdown.
class RealClock final : public Clock {
  public:
    void SleepMs(uint32_t ms) override;
    // Looks at done() every kLookMs within the pause.
    bool SleepUntil(const std::function<bool()>& done, uint32_t ms) override;
    static constexpr uint32_t kLookMs = 2;
    uint64_t NowMs() override;
    void Cancel();
    bool Cancelled() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
};

// Virtual time for tests. SleepMs advances the time at once and runs, in time order, the
// callbacks scheduled with At() that fall due during the pause (on the sleeping thread).
class VirtualClock final : public Clock {
  public:
    void SleepMs(uint32_t ms) override;
    uint64_t NowMs() override;
    // Schedules fn to run when virtual time reaches atMs.
    void At(uint64_t atMs, std::function<void()> fn);
    // Every pause asked for so far, in order.
    std::vector<uint32_t> Sleeps() const;
    void ClearSleeps();

  private:
    mutable std::mutex mutex_;
    uint64_t now_ = 0;
    std::multimap<uint64_t, std::function<void()>> due_;
    std::vector<uint32_t> sleeps_;
};

}  // namespace kes
