/*
 * Keeps dialog and DVR link state in plain containers that a test can read back. Control state
 * sits in a map by control id, which the constructor fills from the template and the text and list
 * methods reach through At. Calls from workers cross to the test's thread through queue_, guarded
 * by mutex_: SendToWindow and PostToWindow add to it, Pump takes from it, and changed_ wakes a
 * waiting side. RecordingCtrl guards its own lists with a separate mutex, because workers call it
 * directly.
 */
#include "ScriptedWindow.h"

#include <chrono>

namespace kes::test {

ScriptedWindow::ScriptedWindow(const ui::DialogTemplate& t) {
    for (const auto& c : t.controls) {
        // Controls without an id would share one map entry and overwrite each other's state.
        if (c.id == ui::kNoId) continue;
        ControlState& state = controls_[c.id];
        state.kind = c.kind;
        state.text = c.caption;
        state.enabled = (c.styles & ui::style::kDisabled) == 0;
        state.shown = (c.styles & ui::style::kHidden) == 0;
    }
}

// An id the template lacks gets a fresh entry, an enabled, visible Label with empty text, instead
// of an error.
ControlState& ScriptedWindow::At(int id) { return controls_[id]; }

std::string ScriptedWindow::GetText(int id) {
    ControlState& c = At(id);
    // A drop-down list answers with its chosen item, or an empty string if none is chosen; text
    // stored by SetText does not show here.
    if (c.kind != ui::CtlKind::DropDownList) return c.text;
    const bool chosen = c.selection >= 0 && c.selection < static_cast<int>(c.items.size());
    return chosen ? c.items[static_cast<size_t>(c.selection)] : std::string();
}

void ScriptedWindow::SetText(int id, const std::string& text) { At(id).text = text; }

void ScriptedWindow::ResetList(int id) {
    At(id).items.clear();
    At(id).selection = -1;
}

int ScriptedWindow::AddListItem(int id, const std::string& text) {
    At(id).items.push_back(text);
    return static_cast<int>(At(id).items.size()) - 1;
}

void ScriptedWindow::InsertListItem(int id, int index, const std::string& text) {
    auto& items = At(id).items;
    items.insert(items.begin() + std::min<std::ptrdiff_t>(index, std::ssize(items)), text);
}

std::string ScriptedWindow::ListItem(int id, int index) {
    const auto& items = At(id).items;
    return index >= 0 && index < std::ssize(items) ? items[static_cast<size_t>(index)] : "";
}

void ScriptedWindow::SetListSelection(int id, int index) {
    At(id).selection = index >= 0 && index < ListCount(id) ? index : -1;
}

int ScriptedWindow::RunMessageBox(const std::string& text, const std::string& caption,
                                  unsigned type) {
    boxes.push_back({text, caption, type});
    if (!answers.empty()) {
        const int answer = answers.front();
        answers.pop_front();
        return answer;
    }
    return (type & mb::kButtonsMask) == mb::kYesNo ? kIdNo : kIdOk;
}

std::optional<std::string> ScriptedWindow::ChooseOpenFile(const std::string& filter) {
    filters.push_back(filter);
    if (files.empty()) return std::nullopt;
    auto answer = files.front();
    files.pop_front();
    return answer;
}

void ScriptedWindow::PostToWindow(std::function<void()> fn) {
    {
        std::lock_guard lock(mutex_);
        queue_.push_back(std::move(fn));
    }
    changed_.notify_all();
}

void ScriptedWindow::SendToWindow(const std::function<void()>& fn) {
    // The owner thread must run the call directly: queued, it would wait for a Pump that only this
    // same thread could run.
    if (std::this_thread::get_id() == owner_) {
        if (!closing) fn();
        return;
    }
    bool done = false;
    std::unique_lock lock(mutex_);
    if (closing) return;
    queue_.push_back([&] {
        fn();
        std::lock_guard inner(mutex_);
        done = true;
    });
    changed_.notify_all();
    // The wait releases mutex_, so Pump can take the call; Pump's notify after running it brings
    // this thread back to see done.
    changed_.wait(lock, [&] { return done || closing; });
}

void ScriptedWindow::BeginClosing() {
    {
        std::lock_guard lock(mutex_);
        closing = true;
        // Sent calls not run yet never run; their senders go on.
        queue_.clear();
    }
    changed_.notify_all();
}

bool ScriptedWindow::Pump(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (!done() && std::chrono::steady_clock::now() < end) {
        std::function<void()> fn;
        {
            std::unique_lock lock(mutex_);
            // Waits in slices of 5 ms, since done() may turn true through state that changes
            // without a notify.
            changed_.wait_for(lock, std::chrono::milliseconds(5),
                              [this] { return !queue_.empty(); });
            if (queue_.empty()) continue;
            // The call leaves the queue here and runs after the lock is dropped: a sent call locks
            // mutex_ itself to set done, and would deadlock otherwise.
            fn = std::move(queue_.front());
            queue_.pop_front();
        }
        fn();
        changed_.notify_all();
    }
    return done();
}

void RecordingCtrl::Login(const std::string& address, uint16_t port, const std::string& user,
                          const std::string& /*password*/) {
    Record("Login " + address + ":" + std::to_string(port) + " " + user);
    if (onLogin) onLogin();
}

void RecordingCtrl::OpenSerialPort(const SerialSettings& settings) {
    Record("OpenSerialPort " + std::to_string(settings.PortNumber));
    if (onOpen) onOpen();
}

int16_t RecordingCtrl::SendData(const uint8_t* data, uint32_t length) {
    size_t before = 0;
    {
        std::lock_guard lock(mutex_);
        before = sent_.size();
        sent_.emplace_back(data, data + length);
    }
    // The hook runs outside the lock, so it may call Sent() or Clear(). The first send passes 0,
    // the second 1; Clear() restarts the count.
    return onSend ? onSend(before) : 0;
}

std::vector<std::string> RecordingCtrl::Calls() {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<std::vector<uint8_t>> RecordingCtrl::Sent() {
    std::lock_guard lock(mutex_);
    return sent_;
}

void RecordingCtrl::Clear() {
    std::lock_guard lock(mutex_);
    calls_.clear();
    sent_.clear();
}

void RecordingCtrl::Record(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
}

}  // namespace kes::test
