#include "cli/StopSignal.h"

namespace kes::cli {

bool WaitForStop(const sigset_t& signals, const std::atomic<bool>& finished,
                 const SessionState& state, const char* closing, std::FILE* err) {
    bool warned = false;
    for (;;) {
        int signal = 0;
        sigwait(&signals, &signal);
        if (finished.load()) return false;  // woken to end
        // SIGTERM is a system's request (a shutdown): it stops at once.
        if (signal == SIGINT && state.m_Downloading.load() && !warned) {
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

}  // namespace kes::cli
