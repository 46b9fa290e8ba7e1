// The command line's stand-in for a UI thread: the thread that calls Run() executes posted
// tasks one at a time, in order. Events of the DVR control and the workers' requests to "the
// window" go through it, so the core runs here exactly as under the dialog.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace kes::cli {

class EventLoop {
  public:
    void Post(std::function<void()> task);
    // Runs task on the loop thread and waits for it; runs it at once when called there, and
    // drops it once the loop has stopped (so a late worker never hangs).
    void Invoke(const std::function<void()>& task);
    // Runs tasks until Quit(); then returns.
    void Run();
    void Quit();
    // A dispatcher for the DVR control's events.
    std::function<void(std::function<void()>)> Dispatcher();

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<std::function<void()>> tasks_;
    std::thread::id loopThread_;
    bool running_ = false;
    bool quit_ = false;
};

// Runs work on a worker thread (at raised priority, as the dialog's workers) while the calling
// thread serves loop; returns work's result once both have ended.
int RunOnWorker(EventLoop& loop, const std::function<int()>& work);

}  // namespace kes::cli
