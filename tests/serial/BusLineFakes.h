// A serial line without a device, for the layers above the backends: the test plays the bus
// (what arrives, in which pieces) and reads what the line was asked to write. Calls go into a
// shared log in order, with the direction seam's calls when a test gives one.
#pragma once

#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "serial/DirectedLine.h"
#include "serial/SerialLine.h"

namespace kes::testing {

using Bytes = std::vector<uint8_t>;

inline std::string HexText(const Bytes& bytes) {
    std::string text;
    char digits[4];
    for (const uint8_t b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X", b);
        if (!text.empty()) text += ' ';
        text += digits;
    }
    return text;
}

struct BusLog {
    std::vector<std::string> calls;
};

class ScriptedLine final : public SerialLine {
  public:
    explicit ScriptedLine(BusLog* log = nullptr) : log_(log) {}

    // The next ReadAvailable hands out exactly this piece (or less, for a small buffer).
    void Arrive(const Bytes& piece) { pieces_.push_back(piece); }
    // Each write is heard back at once, during the write, as an echoing adapter does.
    bool echoDuringWrite = false;
    // Writes take only this many bytes (a stalled line); -1 fails them.
    long writeLimit = 1 << 30;

    Wake WaitForInput() override { return pieces_.empty() ? Wake::kCancelled : Wake::kReceived; }
    void CancelWait() override {}
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override {
        if (pieces_.empty()) return 0;
        Bytes& piece = pieces_.front();
        const size_t n = std::min(capacity, piece.size());
        std::copy_n(piece.begin(), n, buffer);
        piece.erase(piece.begin(), piece.begin() + static_cast<long>(n));
        if (piece.empty()) pieces_.pop_front();
        return n;
    }
    long Write(const uint8_t* data, size_t length, uint32_t) override {
        if (writeLimit < 0) {
            if (log_) log_->calls.push_back("write failed");
            return -1;
        }
        const size_t n = std::min(length, static_cast<size_t>(writeLimit));
        const Bytes sent(data, data + n);
        if (log_) log_->calls.push_back("write " + HexText(sent));
        if (echoDuringWrite) pieces_.push_back(sent);
        return static_cast<long>(n);
    }
    void Purge() override { pieces_.clear(); }
    std::string Problem() const override { return "scripted"; }

  private:
    BusLog* log_;
    std::deque<Bytes> pieces_;
};

// Records each control call; `refuse` makes every call fail with that text.
class RecordingSignals final : public DirectionSignals {
  public:
    RecordingSignals(BusLog* log, std::string refuse = {})
        : log_(log), refuse_(std::move(refuse)) {}
    std::string SetRts(bool high) override { return Log(high ? "rts high" : "rts low"); }
    std::string Drain() override { return Log("drain"); }
    void Pause(uint32_t ms) override { Log("pause " + std::to_string(ms)); }
    std::string SetDriverMode(const Direction& d) override {
        return Log("driver mode " + DirectionText(d));
    }

  private:
    std::string Log(std::string call) {
        log_->calls.push_back(std::move(call));
        return refuse_;
    }
    BusLog* log_;
    std::string refuse_;
};

}  // namespace kes::testing
