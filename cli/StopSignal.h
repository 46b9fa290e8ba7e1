// Ctrl-C and SIGTERM (a console's Ctrl-C, Ctrl-Break and close on Windows) for kestrune-cli:
// taken by a thread of its own, so that the sessions can close their ports (and log out) before
// the program ends. During an upgrade the first Ctrl-C only warns; stopping then would leave the
// camera with part of an image.
#pragma once

#include <atomic>
#include <cstdio>
#include <functional>
#include <memory>

namespace kes::cli {

inline constexpr char kStopDuringUpgradeText[] =
    "An upgrade is running. Stopping now leaves the camera without a complete image. Press "
    "Ctrl-C again to stop anyway.";

// What one stop request means. interrupt: Ctrl-C (else a request from the system, which stops
// at once); warned: whether the upgrade warning has been given, kept between requests. True when
// the run is to stop (`closing` has been said on err).
bool StopRequested(bool interrupt, bool downloading, bool* warned, const char* closing,
                   std::FILE* err);

// The stop requests of one run. Made before any other thread starts, so that every thread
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

    // Each platform's watcher (cli/platform/StopSignal*.cpp).
    struct Watcher;

  private:
    std::unique_ptr<Watcher> watcher_;
};

// Runs start, which starts threads, with the stop requests held back in the calling thread, so
// that the threads it starts leave them to a run's watcher as every other thread does (a thread
// that took Ctrl-C would end the program without closing the ports).
void StartOutsideStopSignals(const std::function<void()>& start);

}  // namespace kes::cli
