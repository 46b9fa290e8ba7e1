/*
 * Switches an RS-485 transmitter around the writes of another serial line. WithDirection prepares
 * the device first and returns a DirectedLine only if that succeeded; with no direction control it
 * returns the line it was given. In kRts mode each Write brackets the inner write with RTS
 * changes, while in kernel mode writes pass straight through. Input, waiting and purging go to the
 * inner line in both modes.
 */
#include "serial/DirectedLine.h"

#include <mutex>

namespace kes {
namespace {

// In kernel mode this wrapper still matters: it owns signals_, whose destruction restores the
// driver's former mode, so the mode lasts as long as the line.
class DirectedLine final : public SerialLine {
  public:
    DirectedLine(std::unique_ptr<SerialLine> inner, std::unique_ptr<DirectionSignals> signals,
                 const Direction& direction, std::string port)
        : inner_(std::move(inner)),
          signals_(std::move(signals)),
          direction_(direction),
          port_(std::move(port)) {}

    Wake WaitForInput() override { return inner_->WaitForInput(); }
    void CancelWait() override { inner_->CancelWait(); }
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override {
        return inner_->ReadAvailable(buffer, capacity);
    }

    long Write(const uint8_t* data, size_t length, uint32_t timeoutMs) override {
        if (direction_.mode != DirectionMode::kRts) return inner_->Write(data, length, timeoutMs);
        if (std::string why = signals_->SetRts(direction_.rtsOnSend); !why.empty()) {
            SetProblem("Cannot turn on the transmitter of serial port " + port_ +
                       " with RTS: " + why);
            return -1;
        }
        if (direction_.delayBeforeMs != 0) signals_->Pause(direction_.delayBeforeMs);
        const long written = inner_->Write(data, length, timeoutMs);
        // Drained even after a failed write, since some bytes may already be on their way;
        // dropping RTS earlier would cut off the last ones.
        std::string why = signals_->Drain();
        if (direction_.delayAfterMs != 0) signals_->Pause(direction_.delayAfterMs);
        // Runs whatever the write and drain returned. With rtsOnSend true, RTS goes high before
        // the write and low here; with false, the reverse. A failure here replaces the drain's
        // reason.
        if (std::string off = signals_->SetRts(!direction_.rtsOnSend); !off.empty()) {
            why = off;
        }
        if (!why.empty() && written >= 0) {
            // The transmitter may still drive the bus: nothing the cameras say can be heard.
            SetProblem("Cannot turn off the transmitter of serial port " + port_ + ": " + why);
            return -1;
        }
        return written;
    }

    void Purge() override { inner_->Purge(); }

    // A direction failure outranks the inner line's problem and stays for the object's life, as
    // nothing clears problem_. The lock is released before the inner line is asked.
    std::string Problem() const override {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            if (!problem_.empty()) return problem_;
        }
        return inner_->Problem();
    }

    std::optional<EchoClash> TakeEchoClash() override { return inner_->TakeEchoClash(); }

  private:
    void SetProblem(std::string text) {
        std::lock_guard<std::mutex> lock(mutex_);
        problem_ = std::move(text);
    }

    const std::unique_ptr<SerialLine> inner_;
    // Goes before inner_: it puts the driver's mode back while the device is still open.
    const std::unique_ptr<DirectionSignals> signals_;
    const Direction direction_;
    const std::string port_;
    mutable std::mutex mutex_;
    std::string problem_;
};

}  // namespace

std::string DirectionRefusedText(const std::string& port, const Direction& direction,
                                 const std::string& why) {
    const bool kernel = direction.mode == DirectionMode::kKernel;
    return "Serial port " + port + " refuses direction control " + DirectionText(direction) + " (" +
           why + "): " +
           (kernel ? "its driver has no RS-485 mode; set the direction setting to rts (RTS "
                     "turned by the program) or none"
                   : "it has no RTS line to turn; set the direction setting to none (an adapter "
                     "that turns its transmitter itself)");
}

std::unique_ptr<SerialLine> WithDirection(std::unique_ptr<SerialLine> inner,
                                          std::unique_ptr<DirectionSignals> signals,
                                          const Direction& direction, const std::string& port,
                                          std::string* error) {
    // *error stays untouched on this path, so a null result here means only that inner was null.
    if (!inner || direction.mode == DirectionMode::kNone) return inner;
    std::string why = direction.mode == DirectionMode::kKernel
                          ? signals->SetDriverMode(direction)
                          : signals->SetRts(!direction.rtsOnSend);  // listening until a write
    if (!why.empty()) {
        signals.reset();  // while the device is still open: it may put back what it changed
        *error = DirectionRefusedText(port, direction, why);
        return nullptr;
    }
    return std::make_unique<DirectedLine>(std::move(inner), std::move(signals), direction, port);
}

}  // namespace kes
