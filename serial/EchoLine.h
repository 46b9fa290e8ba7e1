// A serial line whose adapter may hear its own transmission (a 2-wire RS-485 adapter without
// receiver switching): the bytes sent are taken off the input before anyone reads it, so that
// readers see only what the bus's other devices sent. An echo that differs from what was sent
// means that something else drove the bus at the same time; it is kept for TakeEchoClash and
// the bytes heard instead are not handed on.
//
// With EchoMode::kAuto the line learns at its first transmission: when the bytes that come
// back first are exactly that transmission, the adapter echoes; when they are that
// transmission with one byte garbled, it echoes and something else drove the bus (a
// collision); a second byte that differs decides that it does not, and the bytes held while
// undecided are handed on. While nothing comes back the line stays undecided (an answer that
// is a true prefix of the transmission waits for the next byte); after kEchoLearnLimit bytes
// sent with nothing back, it decides off.
//
// A slow adapter or device server may echo after the camera has answered. With echo on (set or
// learned), bytes that do not begin the echo are held until the echo has come behind them,
// then handed on without it; the echo that never comes (the next transmission goes out, more
// than kLateEchoLimit bytes come, or kLateEchoWaitMs pass) is a clash. With echo off (set or
// learned) the line watches for the last transmission coming back whole: set off, that is an
// echoing adapter whose echo could be taken for answers, and reported as a clash
// (echoWhileOff); learned off, it was a late echo, and the line turns echo on.
//
// Threads: as any SerialLine (one reads, another writes); the state is behind one mutex.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "serial/SerialLine.h"

namespace kes {

constexpr size_t kEchoLearnLimit = 4096;
// How many bytes, beyond the transmission, may come before its late echo; and how long.
constexpr size_t kLateEchoLimit = 256;
constexpr uint32_t kLateEchoWaitMs = 1000;

class EchoLine final : public SerialLine {
  public:
    EchoLine(std::unique_ptr<SerialLine> inner, EchoMode mode);

    Wake WaitForInput() override;
    void CancelWait() override { inner_->CancelWait(); }
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override;
    long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) override;
    void Purge() override;
    std::string Problem() const override { return inner_->Problem(); }
    std::optional<EchoClash> TakeEchoClash() override;

    // kOn or kOff once decided (at once unless kAuto).
    std::optional<EchoMode> Decided() const;

  private:
    // mutex_ held, all of them.
    void Take(const uint8_t* data, size_t length);
    void TakeByte(uint8_t b);
    void Learn(uint8_t b);
    void Watch(uint8_t b);
    // Bytes held for a late echo: handed on once it has come behind them; a clash once it is
    // clearly not coming.
    void ResolvePending();
    void PendingClash();
    void Clash(const uint8_t* heard, size_t length);

    const std::unique_ptr<SerialLine> inner_;
    mutable std::mutex mutex_;
    EchoMode mode_;                 // kAuto until decided
    std::deque<uint8_t> expected_;  // sent, not yet heard back
    size_t firstLength_ = 0;        // kAuto: the length of the transmission it learns on
    std::vector<uint8_t> learned_;  // kAuto: bytes heard while learning
    int learnDiffers_ = 0;          // kAuto: how many of them differ from the transmission
    bool learnedOff_ = false;       // kOff decided by learning (not set)
    size_t matched_ = 0;            // kOn: bytes of expected_ heard back in order
    std::vector<uint8_t> pending_;  // kOn: held for a late echo
    std::chrono::steady_clock::time_point pendingSince_;
    std::vector<uint8_t> lastSent_;  // kOff: the last transmission, watched for coming back
    size_t watched_ = 0;             // kOff: bytes of it heard back in a row
    std::deque<uint8_t> out_;        // ready for readers
    std::optional<EchoClash> clash_;
};

// Wraps `inner` in the echo handling of `mode` (with off, the watch for an echoing adapter).
std::unique_ptr<SerialLine> WithEcho(std::unique_ptr<SerialLine> inner, EchoMode mode);

}  // namespace kes
