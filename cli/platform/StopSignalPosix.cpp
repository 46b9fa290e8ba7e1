// SIGINT and SIGTERM, blocked in every thread and taken with sigwait by the watcher.
#include <pthread.h>
#include <signal.h>

#include <thread>

#include "cli/StopSignal.h"

namespace kes::cli {

struct StopSignals::Watcher {
    sigset_t signals{};
    std::atomic<bool> finished{false};
    std::thread thread;
};

StopSignals::StopSignals(std::function<bool()> downloading, std::function<void()> stop,
                         const char* closing, std::FILE* err)
    : watcher_(std::make_unique<Watcher>()) {
    Watcher& w = *watcher_;
    sigemptyset(&w.signals);
    sigaddset(&w.signals, SIGINT);
    sigaddset(&w.signals, SIGTERM);
    // Blocked before the thread starts, because a new thread inherits its creator's mask. sigwait
    // needs the signals blocked; otherwise their default action could end the process.
    pthread_sigmask(SIG_BLOCK, &w.signals, nullptr);
    w.thread = std::thread(
        [&w, downloading = std::move(downloading), stop = std::move(stop), closing, err] {
            bool warned = false;
            for (;;) {
                int signal = 0;
                sigwait(&w.signals, &signal);
                // Checked before the signal is judged, since the destructor's SIGTERM looks just
                // like a real request to stop.
                if (w.finished.load()) return;  // woken to end
                if (StopRequested(signal == SIGINT, downloading(), &warned, closing, err)) {
                    stop();
                    return;
                }
            }
        });
}

// The flag is set before the signal is sent, or the watcher could take its own wake-up for a stop
// request. The join keeps the Watcher alive until its thread has left it.
StopSignals::~StopSignals() {
    watcher_->finished = true;
    pthread_kill(watcher_->thread.native_handle(), SIGTERM);  // wakes the watcher to end
    watcher_->thread.join();
}

// Threads created inside start inherit the blocked mask and leave both signals to the watcher; the
// caller then gets its own mask back.
void StartOutsideStopSignals(const std::function<void()>& start) {
    sigset_t stops, before;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stops, &before);
    start();
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

}  // namespace kes::cli
