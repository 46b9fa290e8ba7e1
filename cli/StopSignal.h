// Ctrl-C and SIGTERM for kestrune-cli: taken by a thread of its own, so that the session can
// close the port (and log out) before the program ends. During an upgrade the first Ctrl-C
// only warns; stopping then would leave the camera with part of an image.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdio>

#include "core/SessionState.h"

namespace kes::cli {

inline constexpr char kStopDuringUpgradeText[] =
    "An upgrade is running. Stopping now leaves the camera without a complete image. Press "
    "Ctrl-C again to stop anyway.";

// Waits for a stop signal. Returns false when woken because the run `finished`; true when the
// run is to stop (`closing` has been said on err).
bool WaitForStop(const sigset_t& signals, const std::atomic<bool>& finished,
                 const SessionState& state, const char* closing, std::FILE* err);

}  // namespace kes::cli
