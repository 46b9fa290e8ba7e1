#include "ui/win32/WindowCalls.h"

namespace kes::ui::win32 {

std::shared_ptr<WindowCalls> WindowCalls::Make() {
    return std::shared_ptr<WindowCalls>(new WindowCalls());
}

void WindowCalls::Post(std::function<void()> fn) {
    if (!fn) return;
    std::lock_guard lock(mutex_);
    if (detached_) return;
    posted_.push_back(std::move(fn));
    // One bell per call: PostMessage keeps them in order with the window's other messages.
    if (window_) PostMessageW(window_, kWmRunPosted, 0, 0);
}

void WindowCalls::Send(const std::function<void()>& fn) {
    if (GetCurrentThreadId() == thread_) {
        // Already on the window's thread (a handler calling core code directly): no queue.
        if (!Closing()) fn();
        return;
    }
    auto call = std::make_shared<SentCall>();
    call->fn = fn;
    std::unique_lock lock(mutex_);
    if (closing_ || detached_) return;
    sent_.push_back(call);
    if (window_) PostMessageW(window_, kWmRunSent, 0, 0);
    done_.wait(lock, [&] { return call->finished || closing_ || detached_; });
}

void WindowCalls::BeginClosing() {
    {
        std::lock_guard lock(mutex_);
        closing_ = true;
        sent_.clear();
    }
    done_.notify_all();
}

bool WindowCalls::Closing() const {
    std::lock_guard lock(mutex_);
    return closing_ || detached_;
}

void WindowCalls::Attach(HWND window) {
    std::lock_guard lock(mutex_);
    window_ = window;
    thread_ = GetCurrentThreadId();
    for (size_t i = 0; i < posted_.size(); ++i) PostMessageW(window_, kWmRunPosted, 0, 0);
    for (size_t i = 0; i < sent_.size(); ++i) PostMessageW(window_, kWmRunSent, 0, 0);
}

void WindowCalls::Detach() {
    {
        std::lock_guard lock(mutex_);
        window_ = nullptr;
        detached_ = true;
        posted_.clear();
        sent_.clear();
    }
    done_.notify_all();
}

bool WindowCalls::Run(UINT message) {
    if (message == kWmRunPosted) {
        RunPosted();
        return true;
    }
    if (message == kWmRunSent) {
        RunSent();
        return true;
    }
    return false;
}

void WindowCalls::RunPosted() {
    std::function<void()> fn;
    {
        std::lock_guard lock(mutex_);
        if (posted_.empty()) return;
        fn = std::move(posted_.front());
        posted_.pop_front();
    }
    fn();
}

void WindowCalls::RunSent() {
    std::shared_ptr<SentCall> call;
    {
        // Closing is only ever set on this thread, so the sender is still waiting (and what fn
        // refers to is alive) whenever a call is still queued here.
        std::lock_guard lock(mutex_);
        if (sent_.empty() || closing_) return;
        call = sent_.front();
        sent_.pop_front();
    }
    call->fn();
    {
        std::lock_guard lock(mutex_);
        call->finished = true;
    }
    done_.notify_all();
}

UiDispatcher MakeUiDispatcher(const std::shared_ptr<WindowCalls>& calls) {
    return [calls](std::function<void()> fn) { calls->Post(std::move(fn)); };
}

}  // namespace kes::ui::win32
