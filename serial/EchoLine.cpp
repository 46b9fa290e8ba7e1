#include "serial/EchoLine.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace kes {
namespace {

// Bytes of an echo heard in order after which a differing byte is a garbled echo: an answer
// shares at most the sync byte and the address with a command frame.
constexpr size_t kEchoBegun = 3;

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
    if (clash.echoWhileOff) {
        return "The adapter at serial port " + name + " hears its own transmission (sent " +
               Hex(clash.sent) +
               ", heard the same back), but echo is set to off: its echo could be taken for the "
               "camera's answers, so nothing more was sent. Set echo to auto";
    }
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
        // Deep in the echo, a byte that differs: no answer begins with that much of a command
        // frame, so the echo itself came back garbled.
        if (mode_ == EchoMode::kOn && pending_.empty() && matched_ >= kEchoBegun &&
            matched_ < expected_.size() && data[i] != expected_[matched_]) {
            expected_.erase(expected_.begin(),
                            expected_.begin() + static_cast<std::ptrdiff_t>(matched_));
            Clash(data + i, length - i);
            return;  // the rest of this read is the clash, not an answer
        }
        TakeByte(data[i]);
    }
}

void EchoLine::TakeByte(uint8_t b) {
    if (mode_ == EchoMode::kAuto && !expected_.empty()) {
        Learn(b);
        return;
    }
    if (mode_ == EchoMode::kOff || mode_ == EchoMode::kAuto) {
        Watch(b);
        out_.push_back(b);
        return;
    }
    if (expected_.empty()) {
        out_.push_back(b);
        return;
    }
    if (pending_.empty() && b == expected_[matched_]) {
        if (++matched_ == expected_.size()) {
            expected_.clear();
            matched_ = 0;
        }
        return;
    }
    if (pending_.empty()) {
        // Not the echo's next byte: what came of it so far may be an answer's start.
        pending_.assign(expected_.begin(),
                        expected_.begin() + static_cast<std::ptrdiff_t>(matched_));
        matched_ = 0;
        pendingSince_ = std::chrono::steady_clock::now();
    }
    pending_.push_back(b);
    ResolvePending();
}

void EchoLine::Learn(uint8_t b) {
    const size_t at = learned_.size();
    learned_.push_back(b);
    if (b != expected_[at]) ++learnDiffers_;
    if (learnDiffers_ >= 2 || (learnDiffers_ == 1 && firstLength_ <= kEchoBegun)) {
        // Not its transmission: the adapter does not echo, and what was held is the bus's.
        mode_ = EchoMode::kOff;
        learnedOff_ = true;
        lastSent_.assign(expected_.begin(),
                         expected_.begin() + static_cast<std::ptrdiff_t>(firstLength_));
        watched_ = 0;
        expected_.clear();
        const std::vector<uint8_t> held = std::move(learned_);
        learned_.clear();
        learnDiffers_ = 0;
        for (const uint8_t h : held) TakeByte(h);
        return;
    }
    if (learned_.size() < firstLength_) return;
    // Its transmission came back: the adapter echoes; with one byte garbled on the way, another
    // device drove the bus meanwhile.
    mode_ = EchoMode::kOn;
    const bool garbled = learnDiffers_ != 0;
    const std::vector<uint8_t> sent(expected_.begin(),
                                    expected_.begin() + static_cast<std::ptrdiff_t>(firstLength_));
    expected_.erase(expected_.begin(),
                    expected_.begin() + static_cast<std::ptrdiff_t>(firstLength_));
    const std::vector<uint8_t> heard = std::move(learned_);
    learned_.clear();
    learnDiffers_ = 0;
    if (garbled) {
        EchoClash clash;
        clash.sent.assign(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(
                                                           std::min(sent.size(), kEchoClashShown)));
        clash.heard.assign(heard.begin(), heard.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                              heard.size(), kEchoClashShown)));
        expected_.clear();
        if (!clash_) clash_ = std::move(clash);
    }
}

void EchoLine::Watch(uint8_t b) {
    if (lastSent_.empty()) return;
    if (b != lastSent_[watched_]) {
        watched_ = b == lastSent_[0] ? 1 : 0;
        return;
    }
    if (++watched_ < lastSent_.size()) return;
    const std::vector<uint8_t> sent = std::move(lastSent_);
    lastSent_.clear();
    watched_ = 0;
    if (learnedOff_) {
        // A late echo taught the line otherwise: from now on echoes are expected and taken off.
        mode_ = EchoMode::kOn;
        learnedOff_ = false;
        return;
    }
    EchoClash clash;
    clash.sent.assign(sent.begin(), sent.begin() + static_cast<std::ptrdiff_t>(
                                                       std::min(sent.size(), kEchoClashShown)));
    clash.heard = clash.sent;
    clash.echoWhileOff = true;
    if (!clash_) clash_ = std::move(clash);
}

void EchoLine::ResolvePending() {
    const size_t n = expected_.size();
    if (pending_.size() < n) return;
    // The echo whole, behind the answer: the answer goes on, the echo is taken off.
    if (std::equal(pending_.end() - static_cast<std::ptrdiff_t>(n), pending_.end(),
                   expected_.begin())) {
        out_.insert(out_.end(), pending_.begin(), pending_.end() - static_cast<std::ptrdiff_t>(n));
        pending_.clear();
        expected_.clear();
        return;
    }
    // The echo in its place with one byte garbled: a collision (a transmission of a few bytes
    // could be any answer's).
    if (pending_.size() == n && n > kEchoBegun) {
        size_t differ = 0;
        for (size_t i = 0; i < n; ++i) differ += pending_[i] != expected_[i] ? 1 : 0;
        if (differ <= 1) {
            PendingClash();
            return;
        }
    }
    if (pending_.size() >= n + kLateEchoLimit) PendingClash();
}

void EchoLine::PendingClash() {
    const std::vector<uint8_t> heard = std::move(pending_);
    pending_.clear();
    Clash(heard.data(), heard.size());
}

void EchoLine::Clash(const uint8_t* heard, size_t length) {
    EchoClash clash;
    const size_t sent = std::min(expected_.size(), kEchoClashShown);
    clash.sent.assign(expected_.begin(), expected_.begin() + static_cast<std::ptrdiff_t>(sent));
    clash.heard.assign(heard, heard + std::min(length, kEchoClashShown));
    // The rest of the transmission will not come back as sent either.
    expected_.clear();
    matched_ = 0;
    if (!clash_) clash_ = std::move(clash);  // the first tells what happened
}

long EchoLine::Write(const uint8_t* data, size_t length, uint32_t timeoutMs) {
    {
        // Before the write: the echo may come back before it returns.
        std::lock_guard<std::mutex> lock(mutex_);
        // Held for an echo that has not come by the next transmission: it will not come.
        if (!pending_.empty()) PendingClash();
        if (mode_ == EchoMode::kOff) {
            lastSent_.assign(data, data + length);
            watched_ = 0;
        } else {
            expected_.insert(expected_.end(), data, data + length);
            if (mode_ == EchoMode::kAuto && firstLength_ == 0) firstLength_ = length;
        }
    }
    const long written = inner_->Write(data, length, timeoutMs);
    std::lock_guard<std::mutex> lock(mutex_);
    // What did not go out will not come back: the tail of what was expected.
    const size_t missing = length - static_cast<size_t>(std::max(0L, written));
    if (mode_ == EchoMode::kOff) {
        lastSent_.resize(lastSent_.size() - std::min(missing, lastSent_.size()));
        return written;
    }
    const size_t drop = std::min(missing, expected_.size());
    expected_.erase(expected_.end() - static_cast<std::ptrdiff_t>(drop), expected_.end());
    if (mode_ == EchoMode::kAuto) {
        if (learned_.empty() && expected_.size() > kEchoLearnLimit) {
            // An echoing adapter answers every byte at once: so much sent with nothing back
            // means that this one does not.
            mode_ = EchoMode::kOff;
            learnedOff_ = true;
            expected_.clear();
        } else if (expected_.empty()) {
            firstLength_ = 0;  // nothing went out: learn on the next transmission
        } else {
            firstLength_ = std::min(firstLength_, expected_.size());
            firstLength_ = std::max(firstLength_, learned_.size());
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
    learned_.clear();
    learnDiffers_ = 0;
    matched_ = 0;
    pending_.clear();
    lastSent_.clear();
    watched_ = 0;
    if (mode_ == EchoMode::kAuto) firstLength_ = 0;
}

std::optional<EchoClash> EchoLine::TakeEchoClash() {
    std::lock_guard<std::mutex> lock(mutex_);
    // Held for an echo that has not come within a version wait: it will not come.
    if (!pending_.empty() && std::chrono::steady_clock::now() - pendingSince_ >
                                 std::chrono::milliseconds(kLateEchoWaitMs)) {
        PendingClash();
    }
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
    if (!inner) return inner;
    return std::make_unique<EchoLine>(std::move(inner), mode);
}

}  // namespace kes
