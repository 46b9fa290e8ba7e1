// What a worker thread (connect, download, search) asks of the window. Workers never touch a
// widget or a text of the session themselves: every call here is carried out on the UI thread
// and returns once it is done, so the worker sees a consistent state afterwards.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace kes {

class WorkerWindow {
  public:
    virtual ~WorkerWindow() = default;
    // The data exchange on the UI thread: save = controls to session, else session to controls.
    virtual void UpdateControls(bool save) = 0;
    // Runs fn on the UI thread and waits for it; the way a worker changes session texts.
    virtual void RunOnUi(const std::function<void()>& fn) = 0;
    virtual void EnableControl(int id, bool enable) = 0;
    virtual void SetProgress(int percent) = 0;
    // A download's progress over the whole of it, its pauses included: the percent done and
    // the time still to go by its plan. A window without room for the time shows the percent.
    virtual void ReportProgress(int percent, uint64_t msLeft) {
        static_cast<void>(msLeft);
        SetProgress(percent);
    }
    // A modal message with the system's default caption; returns when it is dismissed.
    virtual void ShowMessage(const std::string& text) = 0;
};

}  // namespace kes
