// A terminal's Ctrl-C, a closed terminal or a kill (SIGINT, SIGHUP, SIGTERM) ends the window the
// way its close box does, on the window's thread, instead of ending the process on the spot:
// workers are joined, the link logs out and the demo's sample folder is removed. What the
// window does with each signal (boxes open, an upgrade running) is the caller's.
#pragma once

#include <functional>
#include <memory>

class QObject;

namespace kes::ui {

class SignalCloser;

// Installs the handlers; `close` runs on parent's thread for each signal, with its number, also
// inside a modal box's event loop. The handlers before come back when the returned object goes.
std::unique_ptr<SignalCloser> CloseOnSignals(QObject* parent, std::function<void(int)> close);

class SignalCloser {
  public:
    ~SignalCloser();
    SignalCloser(const SignalCloser&) = delete;
    SignalCloser& operator=(const SignalCloser&) = delete;

    struct State;

  private:
    friend std::unique_ptr<SignalCloser> CloseOnSignals(QObject*, std::function<void(int)>);
    explicit SignalCloser(std::unique_ptr<State> state);
    std::unique_ptr<State> state_;
};

}  // namespace kes::ui
