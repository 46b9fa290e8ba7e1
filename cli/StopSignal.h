// Ctrl-C and SIGTERM for kestrune-cli: taken by a thread of its own, so that the sessions can
// close their ports (and log out) before the program ends. During an upgrade the first Ctrl-C
// only warns; stopping then would leave the camera with part of an image.
#pragma once

#include <signal.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <thread>

namespace kes::cli {

inline constexpr char kStopDuringUpgradeText[] =
    "An upgrade is running. Stopping now leaves the camera without a complete image. Press "
    "Ctrl-C again to stop anyway.";

// Waits for a stop signal. Returns false when woken because the run `finished`; true when the
// run is to stop (`closing` has been said on err). downloading: whether an upgrade runs now.
bool WaitForStop(const sigset_t& signals, const std::atomic<bool>& finished,
                 const std::function<bool()>& downloading, const char* closing, std::FILE* err);

// The stop signals of one run. Made before any other thread starts, so that every thread
// leaves them to the watcher.
class StopSignals {
  public:
    // stop: called once, on the watcher's thread, when the run is to stop.
    StopSignals(std::function<bool()> downloading, std::function<void()> stop, const char* closing,
                std::FILE* err);
    // Ends the watcher.
    ~StopSignals();
    StopSignals(const StopSignals&) = delete;
    StopSignals& operator=(const StopSignals&) = delete;

  private:
    sigset_t signals_{};
    std::atomic<bool> finished_{false};
    std::thread watcher_;
};

}  // namespace kes::cli
