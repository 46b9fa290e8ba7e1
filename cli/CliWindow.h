// The command line's "window" for the core's workers: texts and messages go to the terminal,
// controls do not exist, and every request runs on the CLI's event loop like it would on the
// dialog's UI thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "cli/EventLoop.h"
#include "core/SessionState.h"
#include "core/WorkerWindow.h"

namespace kes::cli {

class CliWindow final : public WorkerWindow {
  public:
    // prefix: put before every line, to tell parallel DVRs apart. terminal: draw the progress
    // as a bar that redraws itself, else a line per step.
    CliWindow(EventLoop& loop, SessionState& state, std::FILE* out, bool terminal,
              std::string prefix = "");
    void UpdateControls(bool save) override;
    void RunOnUi(const std::function<void()>& fn) override;
    void EnableControl(int id, bool enable) override;
    void SetProgress(int percent) override;
    void ReportProgress(int percent, uint64_t msLeft) override;
    void ShowMessage(const std::string& text) override;

    bool Terminal() const { return terminal_; }

    // The images of the download about to start (sizes in order: firmware, loader) and its
    // mode, from which the first progress line shows the whole time.
    void SetPlan(std::vector<uint64_t> imageSizes, bool blind);

    // Messages shown since the last call (a worker's message boxes).
    std::vector<std::string> TakeMessages();
    // Status and progress lines are shown only while this is on (during a transfer).
    std::atomic<bool> showProgress{false};

  private:
    void EndProgressLine();
    // Draws the bar, or a line, when the percent or the time left (nullopt: not known) moved.
    void DrawProgress(int percent, std::optional<uint64_t> msLeft);
    EventLoop& loop_;
    SessionState& state_;
    std::FILE* out_;
    bool terminal_;
    std::string prefix_;
    std::string lastStatus_;
    int lastPercent_ = -1;
    std::string lastLeft_;
    std::vector<uint64_t> planSizes_;  // loop thread only, as the fields below
    bool planBlind_ = false;
    bool progressOpen_ = false;
    std::vector<std::string> messages_;  // touched on the loop thread only
};

}  // namespace kes::cli
