// One simulated camera: reads the master's byte stream (frames may arrive split at any byte;
// image bytes arrive raw and may hold 0xFF) and answers as a camera of the family would.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "camsim/CameraBus.h"

namespace kes::camsim {

class SimCamera {
  public:
    // Sends an answer; delayMs is how late the camera gives it (0: at once).
    using Transmit = std::function<void(const uint8_t*, size_t, uint32_t delayMs)>;
    using ImageSink = std::function<void(uint8_t id, const ReceivedImage&)>;
    using CommandSink = std::function<void(uint8_t id, const std::array<uint8_t, 7>&)>;
    using BreachSink = std::function<void(uint8_t id, const std::string& rule)>;

    explicit SimCamera(const CameraConfig& config);

    // Takes one byte heard on the bus at nowMs; answers through `transmit`, reports finished
    // images.
    void Take(uint8_t byte, uint64_t nowMs, const Transmit& transmit, const ImageSink& sink);
    // The bytes that came together have all been taken: a strict camera judges the trailer
    // it holds, since a trailer is written in one piece.
    void EndOfInput(const Transmit& transmit, const ImageSink& sink);
    // Back to reading frames; a partly received image is dropped.
    void AbortTransfer();
    const CameraRecord& Record() const { return record_; }
    void SetCommandSink(CommandSink sink) { commandSink_ = std::move(sink); }
    void SetBreachSink(BreachSink sink) { breachSink_ = std::move(sink); }

  private:
    // The kinds of answer a camera may be slow to give (CameraConfig's delays).
    enum class Answer { kVersion, kAck, kService };

    enum class Phase {
        Idle,        // no download: frames only
        Handshake2,  // after 90 10, waiting for 90 30
        Handshake3,  // after 90 30, waiting for 'H'
        Files,       // between files: header, address
        Image,       // raw image bytes
        Trailer,     // raw checksum trailer
    };

    void TakeFrameByte(uint8_t byte, const Transmit& transmit);
    void HandleFrame(const std::array<uint8_t, 7>& frame, const Transmit& transmit);
    void HandlePlainFrame(const std::array<uint8_t, 7>& frame, const Transmit& transmit);
    bool HandleDownloadFrame(const std::array<uint8_t, 7>& frame, const Transmit& transmit);
    void BeginImage(uint32_t address, const Transmit& transmit);
    void FinishImage(const Transmit& transmit, const ImageSink& sink);
    // An answer of its kind, as late as the camera's delays make it; `instead`, above 0,
    // replaces the kind's delay (address-delay, trailer-delay).
    void Reply(uint8_t data, Answer kind, const Transmit& transmit, uint32_t instead = 0);
    void Send(const uint8_t* bytes, size_t length, Answer kind, const Transmit& transmit,
              uint32_t instead = 0);
    uint32_t DelayOf(Answer kind, uint32_t instead);
    void Remember(const std::array<uint8_t, 7>& frame);
    void Keep(ReceivedImage image);
    void TakeImageByte(uint8_t byte, uint64_t nowMs);
    void Breach(const std::string& rule);
    bool FilesOwed() const;
    // A strict camera that refused something waits for a new handshake.
    void EndStrictSession();
    bool AddressFitsRole(uint32_t address) const;
    std::optional<std::array<uint8_t, 2>> WantedModelCode() const;
    size_t TrailerLength() const { return record_.config.typeLetter == 'B' ? 1 : 3; }

    CameraRecord record_;
    CommandSink commandSink_;
    BreachSink breachSink_;
    std::array<uint8_t, 7> frame_{};
    size_t frameFill_ = 0;
    Phase phase_ = Phase::Idle;
    unsigned filesAnnounced_ = 0;
    unsigned filesDone_ = 0;
    bool haveLength_ = false;
    uint32_t length_ = 0;
    uint8_t sum_ = 0;
    ReceivedImage current_;
    size_t keptBytes_ = 0;
    // Strict checks of the image in progress: blocks are runs of bytes without a pause.
    bool breached_ = false;
    size_t blockBytes_ = 0;
    uint64_t blockStartMs_ = 0;
    uint64_t lastImageByteMs_ = 0;
    // Late answers: the time of the bytes being taken, the turn each kind of answer has
    // reached, the draws from a range (the same in every run for a camera of this id), and
    // when the last answer falls due, so that none overtakes an earlier one.
    uint64_t nowMs_ = 0;
    std::array<size_t, 3> turns_{};
    std::minstd_rand draws_;
    uint64_t lastDueMs_ = 0;
};

}  // namespace kes::camsim
