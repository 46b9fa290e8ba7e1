// Records the DVR control's events for the daemon tests, with bounded waits.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

#include "dvr/SerialPortCtrl.h"

namespace kes::test {

using Bytes = std::vector<uint8_t>;
using Codes = std::vector<std::string>;

// A bound for events that come in milliseconds, generous for a loaded machine running
// sanitized builds: a wait ends as soon as its events have come.
constexpr auto kEventWait = std::chrono::seconds(30);

inline std::string Code(char kind, uint32_t code) {
    char text[24];
    std::snprintf(text, sizeof text, kind == 'S' ? "S%u" : "E0x%X", code);
    return text;
}

// Records the control's events; status and errors as "S4", "E0x60003", data as bytes.
class EventLog : public DvrEvents {
  public:
    void StatusChanged(int32_t code) override { Add(Code('S', static_cast<uint32_t>(code))); }
    void ErrorOccurred(uint32_t code) override { Add(Code('E', code)); }
    void DataReceived(const uint8_t* data, uint32_t length) override {
        std::lock_guard lock(mutex_);
        data_.insert(data_.end(), data, data + length);
        changed_.notify_all();
    }
    // Waits until `count` codes have come (or the wait ends) and returns them all.
    Codes WaitCodes(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kEventWait, [&] { return codes_.size() >= count; });
        return codes_;
    }
    bool WaitCode(const std::string& code) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, kEventWait, [&] {
            return std::find(codes_.begin() + static_cast<long>(seen_), codes_.end(), code) !=
                   codes_.end();
        });
    }
    // Later WaitCode calls look only at codes that come after this.
    void Mark() {
        std::lock_guard lock(mutex_);
        seen_ = codes_.size();
    }
    Bytes WaitData(size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, kEventWait, [&] { return data_.size() >= count; });
        return data_;
    }
    Codes Snapshot() {
        std::lock_guard lock(mutex_);
        return codes_;
    }

  private:
    void Add(std::string code) {
        std::lock_guard lock(mutex_);
        codes_.push_back(std::move(code));
        changed_.notify_all();
    }
    std::mutex mutex_;
    std::condition_variable changed_;
    Codes codes_;
    size_t seen_ = 0;
    Bytes data_;
};

}  // namespace kes::test
