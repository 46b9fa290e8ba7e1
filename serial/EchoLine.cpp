#include "serial/EchoLine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kes {
namespace {

std::string Hex(const std::vector<uint8_t>& bytes) {
    if (bytes.empty()) return "nothing";
    std::string text;
    char digits[4];
    for (const uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        if (!text.empty()) text += ' ';
        text += digits;
    }
    return text;
}

}  // namespace

std::string EchoClashText(const std::string& name, const EchoClash& clash) {
    return "Collision on the bus at serial port " + name + ": sent " + Hex(clash.sent) +
           ", heard " + Hex(clash.heard) +
           " instead. Another device drove the bus while this one sent (a second master, or a "
           "camera still answering); if the adapter does not hear its own transmission, set "
           "echo to off";
}

EchoLine::EchoLine(std::unique_ptr<SerialLine> inner, EchoMode mode)
    : inner_(std::move(inner)), mode_(mode) {}

SerialLine::Wake EchoLine::WaitForInput() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!out_.empty()) return Wake::kReceived;
    }
    return inner_->WaitForInput();
}

size_t EchoLine::ReadAvailable(uint8_t* buffer, size_t capacity) {
    if (capacity == 0) return 0;
    std::lock_guard<std::mutex> lock(mutex_);
    // A read that yields only echo goes on reading: a reader that stops at 0 must not leave
    // bytes behind in the device (a Windows comm wait wakes only for new bytes).
    while (out_.empty()) {
        const size_t n = inner_->ReadAvailable(buffer, capacity);
        if (n == 0) return 0;
        Take(buffer, n);
    }
    const size_t n = std::min(capacity, out_.size());
    std::copy_n(out_.begin(), n, buffer);
    out_.erase(out_.begin(), out_.begin() + static_cast<std::ptrdiff_t>(n));
    return n;
}

void EchoLine::Take(const uint8_t* data, size_t length) {
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        if (mode_ == EchoMode::kOff || expected_.empty()) {
            out_.push_back(b);
            continue;
        }
        if (mode_ == EchoMode::kOn) {
            if (b == expected_.front()) {
                expected_.pop_front();
                continue;
            }
            Clash(data + i, length - i);
            return;  // the rest of this read is the clash, not an answer
        }
        // Learning.
        if (b == expected_[held_]) {
            if (++held_ == firstLength_) {
                mode_ = EchoMode::kOn;
                expected_.erase(expected_.begin(),
                                expected_.begin() + static_cast<std::ptrdiff_t>(held_));
                held_ = 0;
            }
            continue;
        }
        mode_ = EchoMode::kOff;
        out_.insert(out_.end(), expected_.begin(),
                    expected_.begin() + static_cast<std::ptrdiff_t>(held_));
        out_.push_back(b);
        expected_.clear();
        held_ = 0;
    }
}

void EchoLine::Clash(const uint8_t* heard, size_t length) {
    EchoClash clash;
    const size_t sent = std::min(expected_.size(), kEchoClashShown);
    clash.sent.assign(expected_.begin(), expected_.begin() + static_cast<std::ptrdiff_t>(sent));
    clash.heard.assign(heard, heard + std::min(length, kEchoClashShown));
    // The rest of the transmission will not come back as sent either.
    expected_.clear();
    if (!clash_) clash_ = std::move(clash);  // the first tells what happened
}

long EchoLine::Write(const uint8_t* data, size_t length, uint32_t timeoutMs) {
    {
        // Before the write: the echo may come back before it returns.
        std::lock_guard<std::mutex> lock(mutex_);
        if (mode_ != EchoMode::kOff) {
            expected_.insert(expected_.end(), data, data + length);
            if (mode_ == EchoMode::kAuto && firstLength_ == 0) firstLength_ = length;
        }
    }
    const long written = inner_->Write(data, length, timeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == EchoMode::kOff) return written;
    // What did not go out will not come back: the tail of what was expected.
    const size_t missing = length - static_cast<size_t>(std::max(0L, written));
    const size_t drop = std::min(missing, expected_.size());
    expected_.erase(expected_.end() - static_cast<std::ptrdiff_t>(drop), expected_.end());
    if (mode_ == EchoMode::kAuto) {
        if (held_ == 0 && expected_.size() > kEchoLearnLimit) {
            // An echoing adapter answers every byte at once: so much sent with nothing back
            // means that this one does not.
            mode_ = EchoMode::kOff;
            expected_.clear();
        } else if (expected_.empty()) {
            firstLength_ = 0;  // nothing went out: learn on the next transmission
        } else {
            firstLength_ = std::min(firstLength_, expected_.size());
            firstLength_ = std::max(firstLength_, held_);
        }
    }
    return written;
}

void EchoLine::Purge() {
    inner_->Purge();
    std::lock_guard<std::mutex> lock(mutex_);
    // Held bytes were input too; the echo of what was purged on its way out will not come.
    out_.clear();
    expected_.clear();
    held_ = 0;
    if (mode_ == EchoMode::kAuto) firstLength_ = 0;
}

std::optional<EchoClash> EchoLine::TakeEchoClash() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::optional<EchoClash> clash = std::move(clash_);
    clash_.reset();
    return clash;
}

std::optional<EchoMode> EchoLine::Decided() const {
    std::lock_guard<std::mutex> lock(mutex_);
    if (mode_ == EchoMode::kAuto) return std::nullopt;
    return mode_;
}

std::unique_ptr<SerialLine> WithEcho(std::unique_ptr<SerialLine> inner, EchoMode mode) {
    if (!inner || mode == EchoMode::kOff) return inner;
    return std::make_unique<EchoLine>(std::move(inner), mode);
}

}  // namespace kes
