#include "cli/StopSignal.h"

namespace kes::cli {

bool StopRequested(bool interrupt, bool downloading, bool* warned, const char* closing,
                   std::FILE* err) {
    // A system's request (a shutdown) stops at once.
    if (interrupt && downloading && !*warned) {
        *warned = true;
        std::fprintf(err, "\nkestrune-cli: %s\n", kStopDuringUpgradeText);
        std::fflush(err);
        return false;
    }
    std::fprintf(err, "\nkestrune-cli: %s\n", closing);
    std::fflush(err);
    return true;
}

}  // namespace kes::cli
