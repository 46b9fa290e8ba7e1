// A worker's window where there is no window: what the worker asks runs on its own thread at
// once, and its messages are kept. For a download run in-process (kestrune-cli's dry run) and
// for tests of the engine.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/WorkerWindow.h"

namespace kes {

class InlineWorkerWindow final : public WorkerWindow {
  public:
    void UpdateControls(bool) override {}
    void RunOnUi(const std::function<void()>& fn) override { fn(); }
    void EnableControl(int, bool) override {}
    void SetProgress(int) override {}
    void ShowMessage(const std::string& text) override { messages.push_back(text); }
    std::vector<std::string> messages;
};

}  // namespace kes
