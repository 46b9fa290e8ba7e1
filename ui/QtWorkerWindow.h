// The window as a worker thread sees it. Every call is carried out on the UI thread while
// the worker waits, like a message sent to the window, so the worker finds the result in
// place when the call returns.
//
// Closing: a blocking call must never hold up the end of the program. Once BeginClosing has
// run (on the UI thread, before workers are joined), waiting calls return at once, and calls
// that have not run yet never run; workers then see SessionState::m_ShuttingDown and leave.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "core/WorkerWindow.h"

class QObject;

namespace kes::ui {

class QtWorkerWindow final : public WorkerWindow {
  public:
    // What the window does on the UI thread for each request.
    struct Host {
        std::function<void(bool save)> updateControls;
        std::function<void(int id, bool enable)> enableControl;
        std::function<void(int percent)> setProgress;
        std::function<void(const std::string& text)> showMessage;
    };

    // ui: an object living on the UI thread; requests are queued to it.
    QtWorkerWindow(QObject* ui, Host host);

    void UpdateControls(bool save) override;
    void RunOnUi(const std::function<void()>& fn) override;
    void EnableControl(int id, bool enable) override;
    void SetProgress(int percent) override;
    void ShowMessage(const std::string& text) override;

    // UI thread: release every waiting worker and refuse all later requests.
    void BeginClosing();
    bool Closing() const;

  private:
    struct Gate {
        mutable std::mutex mutex;
        std::condition_variable done;
        bool closing = false;
    };

    // Runs fn on the UI thread and waits until it has run or the window is closing.
    void Call(std::function<void()> fn);

    QObject* ui_;
    Host host_;
    std::shared_ptr<Gate> gate_ = std::make_shared<Gate>();
};

}  // namespace kes::ui
