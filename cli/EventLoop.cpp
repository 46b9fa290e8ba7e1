/*
 * Queues tasks under one mutex and runs them on whichever thread is inside Run(). Quitting is
 * final: nothing resets quit_, later posts are dropped and tasks still queued are discarded unrun.
 * RunOnWorker joins the two sides: the worker's last act is Quit(), which lets the calling thread
 * leave Run().
 */
#include "cli/EventLoop.h"

#include <future>

#include "core/ThreadPriority.h"

namespace kes::cli {

void EventLoop::Post(std::function<void()> task) {
    {
        std::lock_guard lock(mutex_);
        if (quit_) return;
        tasks_.push_back(std::move(task));
    }
    wake_.notify_one();
}

void EventLoop::Invoke(const std::function<void()>& task) {
    std::unique_lock lock(mutex_);
    if (running_ && std::this_thread::get_id() == loopThread_) {
        // The task may itself call Post or Invoke, which lock this same non-recursive mutex.
        lock.unlock();
        task();
        return;
    }
    if (quit_) return;
    auto done = std::make_shared<std::promise<void>>();
    auto finished = done->get_future();
    tasks_.push_back([task, done] {
        task();
        done->set_value();
    });
    lock.unlock();
    wake_.notify_one();
    // A loop that quits before running the task drops it, which breaks the promise.
    try {
        finished.get();
    } catch (const std::future_error&) {
    }
}

void EventLoop::Run() {
    std::unique_lock lock(mutex_);
    loopThread_ = std::this_thread::get_id();
    running_ = true;
    while (!quit_) {
        wake_.wait(lock, [this] { return quit_ || !tasks_.empty(); });
        while (!tasks_.empty() && !quit_) {
            auto task = std::move(tasks_.front());
            tasks_.pop_front();
            // Released while the task runs, so that the task and other threads can post meanwhile.
            lock.unlock();
            task();
            lock.lock();
        }
    }
    running_ = false;
    tasks_.clear();  // breaks the promises of waiting Invoke calls
}

void EventLoop::Quit() {
    {
        std::lock_guard lock(mutex_);
        quit_ = true;
    }
    wake_.notify_all();
}

std::function<void(std::function<void()>)> EventLoop::Dispatcher() {
    return [this](std::function<void()> task) { Post(std::move(task)); };
}

int RunOnWorker(EventLoop& loop, const std::function<int()>& work) {
    int rc = 0;
    std::thread worker([&] {
        RaiseCurrentThreadPriority();
        rc = work();
        loop.Quit();
    });
    loop.Run();
    // The join also orders the worker's write of rc before the read below.
    worker.join();
    return rc;
}

}  // namespace kes::cli
