/*
 * Takes status texts, progress and messages from the workers and passes each through the event
 * loop's Invoke, so that the last status, the last drawn progress and the message list need no
 * lock. Progress goes to DrawProgress, which skips a repeat of what it drew last. A new status or
 * message first closes an open bar with EndProgressLine; messages are kept until TakeMessages
 * collects them.
 */
#include "cli/CliWindow.h"

#include <algorithm>

#include "camera/FirmwareDownload.h"

namespace kes::cli {
namespace {

std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

}  // namespace

CliWindow::CliWindow(EventLoop& loop, SessionState& state, std::FILE* out, bool terminal,
                     std::string prefix)
    : loop_(loop), state_(state), out_(out), terminal_(terminal), prefix_(std::move(prefix)) {}

void CliWindow::UpdateControls(bool save) {
    if (save) return;  // nothing to read: the options filled the session
    loop_.Invoke([this] {
        // While showProgress is off, lastStatus_ stays as it was, so a status set before the
        // transfer is still printed by the first call after it is switched on.
        if (!showProgress || state_.m_StatusText == lastStatus_) return;
        lastStatus_ = state_.m_StatusText;
        if (lastStatus_.empty()) return;
        EndProgressLine();
        std::fprintf(out_, "%s%s\n", prefix_.c_str(), OneLine(lastStatus_).c_str());
        std::fflush(out_);
    });
}

void CliWindow::RunOnUi(const std::function<void()>& fn) { loop_.Invoke(fn); }

void CliWindow::EnableControl(int, bool) {}

void CliWindow::SetPlan(std::vector<uint64_t> imageSizes, bool blind) {
    loop_.Invoke([&] {
        planSizes_ = std::move(imageSizes);
        planBlind_ = blind;
    });
}

void CliWindow::SetProgress(int percent) {
    // Before the download reports its own progress: at 0 all of the plan is still to come.
    loop_.Invoke([this, percent] {
        const bool planned = percent == 0 && !planSizes_.empty();
        DrawProgress(percent,
                     planned ? std::optional<uint64_t>(ExpectedDownloadMs(planSizes_, planBlind_))
                             : std::nullopt);
    });
}

void CliWindow::ReportProgress(int percent, uint64_t msLeft) {
    loop_.Invoke([this, percent, msLeft] { DrawProgress(percent, msLeft); });
}

void CliWindow::DrawProgress(int percent, std::optional<uint64_t> msLeft) {
    if (!showProgress) return;
    // Under half a second the time is left out. The comparison below uses the text, so a change in
    // milliseconds that reads the same draws nothing.
    const std::string left = msLeft && *msLeft >= 500 ? DurationText(*msLeft) : std::string();
    if (percent == lastPercent_ && left == lastLeft_) return;
    lastPercent_ = percent;
    lastLeft_ = left;
    if (terminal_) {
        constexpr int kWidth = 40;
        // 47 percent gives 47 * 40 / 100 = 18 marks and 22 dots. The clamp keeps both string
        // lengths from going negative.
        const int filled = std::clamp(percent, 0, 100) * kWidth / 100;
        // Padded, so that a shorter text wipes out the end of a longer one before it.
        std::fprintf(out_, "\r%s[%s%s] %3d%%%-26s", prefix_.c_str(),
                     std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(),
                     percent, left.empty() ? "" : ("  about " + left + " left").c_str());
        progressOpen_ = true;
    } else {
        std::fprintf(out_, "%sprogress %d%%%s\n", prefix_.c_str(), percent,
                     left.empty() ? "" : (", about " + left + " left").c_str());
    }
    std::fflush(out_);
}

void CliWindow::ShowMessage(const std::string& text) {
    loop_.Invoke([this, text] {
        EndProgressLine();
        messages_.push_back(text);
    });
}

std::vector<std::string> CliWindow::TakeMessages() {
    std::vector<std::string> taken;
    loop_.Invoke([&] { taken.swap(messages_); });
    return taken;
}

void CliWindow::EndProgressLine() {
    if (progressOpen_) {
        std::fputc('\n', out_);
        progressOpen_ = false;
    }
    // No real percent is -1, so the next progress is drawn even if it equals the last one.
    lastPercent_ = -1;
    lastLeft_.clear();
}

}  // namespace kes::cli
