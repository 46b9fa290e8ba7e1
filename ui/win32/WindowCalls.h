// Calls from other threads into a window's thread, by the window's own WM_APP messages: posted
// calls (PostMessage: queued, run in order, dropped once the window is gone) and sent calls
// (SendMessage: the caller waits until the call has run). A message only rings the bell; the
// calls themselves wait in queues here, so that none is lost or leaked when the window goes.
//
// Closing: a sent call must never hold up the end of the program. Once BeginClosing has run
// (on the window's thread, before the workers are joined), waiting senders return at once and
// calls that have not run never run.
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

namespace kes::ui::win32 {

// The window messages that ring the bell; the window procedure hands them to Run.
constexpr UINT kWmRunPosted = WM_APP + 1;
constexpr UINT kWmRunSent = WM_APP + 2;

class WindowCalls {
  public:
    // Made on the window's thread (the thread that will own the window).
    static std::shared_ptr<WindowCalls> Make();

    // Any thread. Runs fn on the window's thread later, in posting order; calls posted before
    // Attach wait for it.
    void Post(std::function<void()> fn);
    // Any thread. Runs fn on the window's thread and waits; at once when called there. After
    // BeginClosing (or once the window is gone), returns at once without running fn.
    void Send(const std::function<void()>& fn);
    // The window's thread: waiting senders are released, later sends are refused.
    void BeginClosing();
    bool Closing() const;

    // The window's thread: the window that receives the bells; calls already waiting ring now.
    void Attach(HWND window);
    // The window is going: posted calls still waiting are dropped, later ones too, and senders
    // are released.
    void Detach();
    // The window procedure's share: true when the message was one of ours (it has run).
    bool Run(UINT message);

  private:
    WindowCalls() = default;
    struct SentCall {
        std::function<void()> fn;
        bool finished = false;
    };
    void RunPosted();
    void RunSent();

    mutable std::mutex mutex_;
    std::condition_variable done_;
    DWORD thread_ = GetCurrentThreadId();
    HWND window_ = nullptr;
    bool detached_ = false;
    bool closing_ = false;
    std::deque<std::function<void()>> posted_;
    std::deque<std::shared_ptr<SentCall>> sent_;
};

// What the DVR link control takes to deliver its events on the window's thread.
using UiDispatcher = std::function<void(std::function<void()>)>;
UiDispatcher MakeUiDispatcher(const std::shared_ptr<WindowCalls>& calls);

}  // namespace kes::ui::win32
