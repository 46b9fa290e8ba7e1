/*
 * Wraps a worker's request as a closure for Call, which runs it directly or queues it to the UI
 * object and blocks. One mutex guards the closing flag and each job's finished flag, so a single
 * wait ends on either. BeginClosing has to come before the UI thread joins a blocked worker, or
 * each would wait for the other.
 */
#include "ui/QtWorkerWindow.h"

#include <QMetaObject>
#include <QObject>
#include <QThread>

namespace kes::ui {

QtWorkerWindow::QtWorkerWindow(QObject* ui, Host host) : ui_(ui), host_(std::move(host)) {}

void QtWorkerWindow::UpdateControls(bool save) {
    Call([this, save] {
        if (host_.updateControls) host_.updateControls(save);
    });
}

void QtWorkerWindow::RunOnUi(const std::function<void()>& fn) { Call(fn); }

void QtWorkerWindow::EnableControl(int id, bool enable) {
    Call([this, id, enable] {
        if (host_.enableControl) host_.enableControl(id, enable);
    });
}

void QtWorkerWindow::SetProgress(int percent) {
    Call([this, percent] {
        if (host_.setProgress) host_.setProgress(percent);
    });
}

void QtWorkerWindow::ShowMessage(const std::string& text) {
    Call([this, text] {
        if (host_.showMessage) host_.showMessage(text);
    });
}

void QtWorkerWindow::BeginClosing() {
    {
        std::lock_guard lock(gate_->mutex);
        gate_->closing = true;
    }
    gate_->done.notify_all();
}

bool QtWorkerWindow::Closing() const {
    std::lock_guard lock(gate_->mutex);
    return gate_->closing;
}

void QtWorkerWindow::Call(std::function<void()> fn) {
    // Queueing and then waiting here would block the very thread that has to run the job.
    if (QThread::currentThread() == ui_->thread()) {
        // Already on the UI thread (a handler calling core code directly): no queue.
        if (!Closing()) fn();
        return;
    }
    struct Job {
        std::function<void()> fn;
        bool finished = false;
    };
    // Shared with the queued lambda, which can still be pending after closing has released the
    // worker from this call.
    auto job = std::make_shared<Job>();
    job->fn = std::move(fn);
    auto gate = gate_;
    {
        std::lock_guard lock(gate->mutex);
        if (gate->closing) return;
    }
    QMetaObject::invokeMethod(
        ui_,
        [gate, job] {
            {
                // Closing is only ever set on this thread, so the worker is still waiting
                // (and what fn refers to is alive) whenever this check passes.
                std::lock_guard lock(gate->mutex);
                if (gate->closing) return;
            }
            // Run without the lock, as fn may itself reach Call on this thread, which locks the
            // same non-recursive mutex.
            job->fn();
            {
                std::lock_guard lock(gate->mutex);
                job->finished = true;
            }
            gate->done.notify_all();
        },
        Qt::QueuedConnection);
    std::unique_lock lock(gate->mutex);
    // The condition is checked before sleeping, so a job that finished before this line is not
    // missed.
    gate->done.wait(lock, [&] { return job->finished || gate->closing; });
}

}  // namespace kes::ui
