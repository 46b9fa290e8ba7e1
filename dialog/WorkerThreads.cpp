/*
 * Pairs each thread with a shared finished flag, so ended threads can be reaped and live ones
 * counted without blocking; the list has no lock, so calls must not overlap.
 */
#include "dialog/WorkerThreads.h"

#include <algorithm>

#include "core/ThreadPriority.h"

namespace kes {

void WorkerThreads::Start(std::function<void()> fn) {
    std::erase_if(workers_, [](Worker& w) {
        if (!w.finished->load()) return false;
        // Returns almost at once, the flag being the thread's last step; destroying a still
        // joinable std::thread would terminate the program.
        w.thread.join();
        return true;
    });
    auto finished = std::make_shared<std::atomic<bool>>(false);
    std::thread thread([fn = std::move(fn), finished] {
        RaiseCurrentThreadPriority();
        fn();
        finished->store(true);
    });
    workers_.push_back({std::move(thread), std::move(finished)});
}

// Signals nothing to the workers: one that waits on the calling thread would block this forever.
void WorkerThreads::JoinAll() {
    for (auto& w : workers_) {
        if (w.thread.joinable()) w.thread.join();
    }
    workers_.clear();
}

int WorkerThreads::Running() const {
    return static_cast<int>(std::count_if(workers_.begin(), workers_.end(),
                                          [](const Worker& w) { return !w.finished->load(); }));
}

}  // namespace kes
