#include "ui/CloseOnSignals.h"

#include <fcntl.h>
#include <unistd.h>

#include <QSocketNotifier>
#include <array>
#include <cerrno>
#include <csignal>

namespace kes::ui {
namespace {

constexpr std::array kSignals{SIGINT, SIGHUP, SIGTERM};

// The write end of the pipe, for the handler: writing one byte, the signal's number, is all a
// handler may safely do.
volatile sig_atomic_t g_wakeFd = -1;

extern "C" void OnSignal(int signal) {
    const int saved = errno;
    const auto byte = static_cast<unsigned char>(signal);
    if (g_wakeFd >= 0) {
        const ssize_t written = ::write(g_wakeFd, &byte, 1);
        static_cast<void>(written);  // a full pipe already holds a wake-up
    }
    errno = saved;
}

}  // namespace

struct SignalCloser::State {
    int fds[2] = {-1, -1};
    std::array<struct sigaction, kSignals.size()> before{};
    std::unique_ptr<QSocketNotifier> notifier;
};

std::unique_ptr<SignalCloser> CloseOnSignals(QObject* parent, std::function<void(int)> close) {
    auto state = std::make_unique<SignalCloser::State>();
    if (::pipe2(state->fds, O_CLOEXEC | O_NONBLOCK) != 0) return nullptr;
    g_wakeFd = state->fds[1];
    state->notifier =
        std::make_unique<QSocketNotifier>(state->fds[0], QSocketNotifier::Read, parent);
    const int readFd = state->fds[0];
    QObject::connect(state->notifier.get(), &QSocketNotifier::activated, parent,
                     [readFd, close = std::move(close)] {
                         // Each signal in turn: a second one may mean more than the first.
                         unsigned char signal = 0;
                         while (::read(readFd, &signal, 1) == 1) close(signal);
                     });
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    for (size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &action, &state->before[i]);
    return std::unique_ptr<SignalCloser>(new SignalCloser(std::move(state)));
}

SignalCloser::SignalCloser(std::unique_ptr<State> state) : state_(std::move(state)) {}

SignalCloser::~SignalCloser() {
    for (size_t i = 0; i < kSignals.size(); ++i)
        ::sigaction(kSignals[i], &state_->before[i], nullptr);
    g_wakeFd = -1;
    state_->notifier.reset();
    ::close(state_->fds[0]);
    ::close(state_->fds[1]);
}

}  // namespace kes::ui
