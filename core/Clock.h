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
    // A pause of ms that ends early once done() holds, so that a wait for an answer ends when
    // the answer comes rather than at the end of its poll step. done() is looked at first, and
    // again whenever something that may change it happens (Wake, a cancel, a due callback);
    // never by polling. Returns done() at the end.
    virtual bool SleepUntil(const std::function<bool()>& done, uint32_t ms) = 0;
    // Tells the threads in SleepUntil to look at their done() again: the thread that changed
    // what they wait for calls it.
    virtual void Wake() = 0;
};

// Real time, with sleeps that Cancel() cuts short so that workers end promptly on shutdown.
class RealClock final : public Clock {
  public:
    void SleepMs(uint32_t ms) override;
    bool SleepUntil(const std::function<bool()>& done, uint32_t ms) override;
    void Wake() override;
    uint64_t NowMs() override;
    void Cancel();
    bool Cancelled() const;

    // Threads inside a pause right now (in the wait, the clock's lock released), and the number
    // of times a pause's wait has returned so far: for tests that cancel a sleeping thread and
    // for the benchmark's count of the worker's wake-ups.
    int Sleepers() const;
    uint64_t WakeUps() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable wake_;
    bool cancelled_ = false;
    uint64_t wakeCalls_ = 0;  // Wake() calls so far: a sleeper waits for it to move
    int sleepers_ = 0;
    uint64_t wakeUps_ = 0;
};

// Virtual time for tests. SleepMs and SleepUntil advance the time at once and run, in time
// order, the callbacks scheduled with At() that fall due during the pause (on the sleeping
// thread). SleepUntil looks at done() after each of them, as the real clock does when woken,
// and ends at that callback's time once done() holds.
class VirtualClock final : public Clock {
  public:
    void SleepMs(uint32_t ms) override;
    bool SleepUntil(const std::function<bool()>& done, uint32_t ms) override;
    // Nothing to do: every change in virtual time comes from a callback, after which the
    // sleeper looks at done() anyway.
    void Wake() override {}
    uint64_t NowMs() override;
    // Schedules fn to run when virtual time reaches atMs.
    void At(uint64_t atMs, std::function<void()> fn);
    // Every pause asked for so far, in order (its full length, also where it ended early).
    std::vector<uint32_t> Sleeps() const;
    void ClearSleeps();

  private:
    // Runs the callbacks due up to end, in order, until stop() holds after one of them; leaves
    // the time at that callback's time, or at end. Returns whether stop() ended it.
    bool RunUntil(uint64_t end, const std::function<bool()>& stop);

    mutable std::mutex mutex_;
    uint64_t now_ = 0;
    std::multimap<uint64_t, std::function<void()>> due_;
    std::vector<uint32_t> sleeps_;
};

// The link between the threads that change what a waiting worker looks at (the reply parser
// counting an answer, the DVR link going down) and the clock that worker sleeps on. The worker
// attaches its clock for the time it runs; a wake with no clock attached does nothing.
class WorkerWake {
  public:
    void Attach(Clock* clock);
    void Detach(Clock* clock);
    void Wake();

  private:
    std::mutex mutex_;
    Clock* clock_ = nullptr;
};

}  // namespace kes
