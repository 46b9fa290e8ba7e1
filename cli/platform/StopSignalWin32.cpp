// The console's Ctrl-C, Ctrl-Break, close, logoff and shutdown. Windows calls the control
// handler on a thread of its own; the handler queues the request for the watcher, which decides
// as on POSIX. The state the handler touches lives as long as the process, since Windows may
// call it while a run is ending.
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "cli/StopSignal.h"

namespace kes::cli {

struct StopSignals::Watcher {
    std::deque<bool> requests;  // true: Ctrl-C
    bool finished = false;
    std::thread thread;
};

namespace {

std::mutex mutex;
std::condition_variable changed;
StopSignals::Watcher* active = nullptr;  // the run's watcher; one run at a time

BOOL WINAPI OnConsoleControl(DWORD type) {
    std::unique_lock lock(mutex);
    if (!active) return FALSE;  // the default: the process ends
    active->requests.push_back(type == CTRL_C_EVENT);
    changed.notify_all();
    if (type == CTRL_C_EVENT || type == CTRL_BREAK_EVENT) return TRUE;
    // Close, logoff and shutdown end the process once the handler returns: give the run the
    // few seconds Windows allows to close the port and log out.
    changed.wait_for(lock, std::chrono::seconds(4), [] { return active == nullptr; });
    return TRUE;
}

}  // namespace

StopSignals::StopSignals(std::function<bool()> downloading, std::function<void()> stop,
                         const char* closing, std::FILE* err)
    : watcher_(std::make_unique<Watcher>()) {
    Watcher& w = *watcher_;
    {
        std::lock_guard lock(mutex);
        active = &w;
    }
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
    w.thread = std::thread([&w, downloading = std::move(downloading), stop = std::move(stop),
                            closing, err] {
        bool warned = false;
        std::unique_lock lock(mutex);
        for (;;) {
            changed.wait(lock, [&] { return w.finished || !w.requests.empty(); });
            if (w.finished) return;
            const bool interrupt = w.requests.front();
            w.requests.pop_front();
            lock.unlock();
            const bool stopping = StopRequested(interrupt, downloading(), &warned, closing, err);
            if (stopping) stop();
            lock.lock();
            if (stopping) return;
        }
    });
}

StopSignals::~StopSignals() {
    SetConsoleCtrlHandler(OnConsoleControl, FALSE);
    {
        std::lock_guard lock(mutex);
        watcher_->finished = true;
        active = nullptr;
    }
    changed.notify_all();
    watcher_->thread.join();
}

// The console's control handler runs on a thread of its own: any thread may be started.
void StartOutsideStopSignals(const std::function<void()>& start) { start(); }

}  // namespace kes::cli
