// The worker threads a window starts (connect, download, search). Each runs to its end on
// its own std::thread; the window joins them all before it goes away, so no thread outlives
// the state it works on.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

namespace kes {

class WorkerThreads {
  public:
    WorkerThreads() = default;
    WorkerThreads(const WorkerThreads&) = delete;
    WorkerThreads& operator=(const WorkerThreads&) = delete;
    ~WorkerThreads() { JoinAll(); }

    // Starts fn on a new thread; threads that have already finished are joined first.
    void Start(std::function<void()> fn);
    // Waits for every thread started so far.
    void JoinAll();
    // Threads started and not yet finished.
    int Running() const;

  private:
    struct Worker {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> finished;
    };
    std::vector<Worker> workers_;
};

}  // namespace kes
