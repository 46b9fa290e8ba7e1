#include "cli/StopSignal.h"

#include <pthread.h>

namespace kes::cli {

bool WaitForStop(const sigset_t& signals, const std::atomic<bool>& finished,
                 const std::function<bool()>& downloading, const char* closing, std::FILE* err) {
    bool warned = false;
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (finished.load()) return false;  // woken to end
        // SIGTERM is a system's request (a shutdown): it stops at once.
        if (signal == SIGINT && downloading() && !warned) {
            warned = true;
            std::fprintf(err, "\nkestrune-cli: %s\n", kStopDuringUpgradeText);
            std::fflush(err);
            continue;
        }
        std::fprintf(err, "\nkestrune-cli: %s\n", closing);
        std::fflush(err);
        return true;
    }
}

StopSignals::StopSignals(std::function<bool()> downloading, std::function<void()> stop,
                         const char* closing, std::FILE* err) {
    sigemptyset(&signals_);
    sigaddset(&signals_, SIGINT);
    sigaddset(&signals_, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &signals_, nullptr);
    watcher_ = std::thread(
        [this, downloading = std::move(downloading), stop = std::move(stop), closing, err] {
            if (WaitForStop(signals_, finished_, downloading, closing, err)) stop();
        });
}

StopSignals::~StopSignals() {
    finished_ = true;
    pthread_kill(watcher_.native_handle(), SIGTERM);  // wakes the watcher to end
    watcher_.join();
}

}  // namespace kes::cli
