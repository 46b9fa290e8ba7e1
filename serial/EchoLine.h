// A serial line whose adapter may hear its own transmission (a 2-wire RS-485 adapter without
// receiver switching): the bytes sent are taken off the input before anyone reads it, so that
// readers see only what the bus's other devices sent. An echo that differs from what was sent
// means that something else drove the bus at the same time; it is kept for TakeEchoClash and
// the bytes heard instead are not handed on.
//
// With EchoMode::kAuto the line learns at its first transmission: when the bytes that come
// back first are exactly that transmission, the adapter echoes; the first byte that differs
// decides that it does not, and the bytes held while undecided are handed on. While nothing
// comes back the line stays undecided (an answer that is a true prefix of the transmission
// waits for the next byte); after kEchoLearnLimit bytes sent with nothing back, it decides off.
//
// Threads: as any SerialLine (one reads, another writes); the state is behind one mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "serial/SerialLine.h"

namespace kes {

constexpr size_t kEchoLearnLimit = 4096;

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
    void Take(const uint8_t* data, size_t length);  // mutex_ held
    void Clash(const uint8_t* heard, size_t length);

    const std::unique_ptr<SerialLine> inner_;
    mutable std::mutex mutex_;
    EchoMode mode_;                 // kAuto until decided
    std::deque<uint8_t> expected_;  // sent, not yet heard back
    size_t firstLength_ = 0;        // kAuto: the length of the transmission it learns on
    size_t held_ = 0;               // kAuto: bytes heard that match expected_ so far
    std::deque<uint8_t> out_;       // ready for readers
    std::optional<EchoClash> clash_;
};

// Wraps `inner` unless echo is off.
std::unique_ptr<SerialLine> WithEcho(std::unique_ptr<SerialLine> inner, EchoMode mode);

}  // namespace kes
