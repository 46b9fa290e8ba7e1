#include "camsim/SimCamera.h"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "camsim/VersionText.h"

namespace kes::camsim {
namespace {

constexpr uint8_t kSync = 0xFF;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kRefuse = 0x44;  // 'D'

constexpr uint32_t kLoaderAddress = 0x2C000;

// The sender writes a block at once and pauses a second before the next; bytes this long
// after the last one start a new block (a 1024-byte block lasts about 530 ms at 19200 baud,
// leaving a pause of about 470 ms).
constexpr uint64_t kBlockGapMs = 250;
constexpr size_t kMaxBlock = 1024;
constexpr uint64_t kMinBlockSpacingMs = 900;

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

uint32_t Bits24(const std::array<uint8_t, 7>& f) {
    return (uint32_t{f[3]} << 16) | (uint32_t{f[4]} << 8) | f[5];
}

bool ChecksumOk(const std::array<uint8_t, 7>& f) {
    return static_cast<uint8_t>(f[1] + f[2] + f[3] + f[4] + f[5]) == f[6];
}

// The factory commands of the direct link: model and info, their setters, and the 7E image
// and focus commands.
bool IsServiceFrame(const std::array<uint8_t, 7>& f) {
    if (f[2] == 0x7E) return true;
    if (f[2] != 0x90) return false;
    switch (f[3]) {
        case 0x40:
        case 0x44:
        case 0x50:
        case 0x55:
        case 0x60:
        case 0x66:
            return true;
        default:
            return false;
    }
}

}  // namespace

SimCamera::SimCamera(const CameraConfig& config) : draws_(0x4B45u + config.id) {
    record_.config = config;
}

void SimCamera::Take(uint8_t byte, uint64_t nowMs, const Transmit& transmit,
                     const ImageSink& sink) {
    nowMs_ = nowMs;
    switch (phase_) {
        case Phase::Image:
            if (record_.config.strict) TakeImageByte(byte, nowMs);
            current_.bytes.push_back(byte);
            sum_ = static_cast<uint8_t>(sum_ + byte);
            if (current_.bytes.size() == length_) phase_ = Phase::Trailer;
            return;
        case Phase::Trailer:
            current_.trailer.push_back(byte);
            // A strict camera reads up to the longest trailer, so that a longer one than its
            // type takes is seen; a shorter one is judged when the input pauses.
            if (current_.trailer.size() == (record_.config.strict ? 3 : TrailerLength())) {
                FinishImage(transmit, sink);
            }
            return;
        default:
            TakeFrameByte(byte, transmit);
    }
}

void SimCamera::EndOfInput(const Transmit& transmit, const ImageSink& sink) {
    if (record_.config.strict && phase_ == Phase::Trailer && !current_.trailer.empty()) {
        FinishImage(transmit, sink);
    }
}

void SimCamera::TakeImageByte(uint8_t, uint64_t nowMs) {
    const bool first = current_.bytes.empty();
    if (first || nowMs - lastImageByteMs_ >= kBlockGapMs) {
        if (!first && nowMs - blockStartMs_ < kMinBlockSpacingMs) {
            Breach("block pacing: a block began " + std::to_string(nowMs - blockStartMs_) +
                   " ms after the one before (at least " + std::to_string(kMinBlockSpacingMs) +
                   " ms)");
        }
        blockStartMs_ = nowMs;
        blockBytes_ = 0;
    }
    lastImageByteMs_ = nowMs;
    if (++blockBytes_ == kMaxBlock + 1) {
        Breach("block size: more than " + std::to_string(kMaxBlock) + " bytes without a pause");
    }
}

void SimCamera::Breach(const std::string& rule) {
    breached_ = true;
    if (breachSink_) breachSink_(record_.config.id, rule);
}

bool SimCamera::FilesOwed() const {
    const bool inFiles =
        phase_ == Phase::Files || phase_ == Phase::Image || phase_ == Phase::Trailer;
    return inFiles && filesDone_ < filesAnnounced_;
}

void SimCamera::EndStrictSession() {
    if (record_.config.strict) phase_ = Phase::Idle;
}

bool SimCamera::AddressFitsRole(uint32_t address) const {
    // With one file announced it may be the main image or the loader alone; with two, the
    // main image comes first and the loader second.
    const bool main = address == 0x4000 || address == 0x0;
    if (filesAnnounced_ < 2 || filesDone_ >= 2) return main || address == kLoaderAddress;
    return filesDone_ == 0 ? main : address == kLoaderAddress;
}

// The model code a camera takes: the one it was told, or, strict, the one its type's file
// names carry (AF 01 00, D 03 00, BM 02 00). A type-B camera takes a one-byte trailer and
// a camera without a type letter any code.
std::optional<std::array<uint8_t, 2>> SimCamera::WantedModelCode() const {
    const CameraConfig& c = record_.config;
    if (c.expectedModelCode || !c.strict) return c.expectedModelCode;
    switch (c.typeLetter) {
        case 'M':
            return std::array<uint8_t, 2>{0x01, 0x00};
        case 'D':
            return std::array<uint8_t, 2>{0x03, 0x00};
        case 'S':
            return std::array<uint8_t, 2>{0x02, 0x00};
        default:
            return std::nullopt;
    }
}

void SimCamera::AbortTransfer() {
    if (record_.config.strict && FilesOwed()) {
        Breach("file count: handshake 3 announced " + std::to_string(filesAnnounced_) + " files, " +
               std::to_string(filesDone_) + " came before the line went quiet");
    }
    phase_ = Phase::Idle;
    haveLength_ = false;
    current_ = ReceivedImage{};
    frameFill_ = 0;
}

void SimCamera::TakeFrameByte(uint8_t byte, const Transmit& transmit) {
    if (frameFill_ == 0 && byte != kSync) return;  // between frames: wait for a sync byte
    frame_[frameFill_++] = byte;
    if (frameFill_ < frame_.size()) return;
    if (ChecksumOk(frame_)) {
        frameFill_ = 0;
        if (frame_[1] == record_.config.id) HandleFrame(frame_, transmit);
        return;
    }
    // Not a frame: a later sync byte inside it may start the real one.
    const auto next = std::find(frame_.begin() + 1, frame_.end(), kSync);
    frameFill_ = static_cast<size_t>(frame_.end() - next);
    std::copy(next, frame_.end(), frame_.begin());
}

void SimCamera::HandleFrame(const std::array<uint8_t, 7>& f, const Transmit& transmit) {
    // A new handshake, Read Version or Reset ends a session; files still owed are a breach,
    // refused before the frame is taken as usual.
    const bool endsSession = f[2] == 0x90 && (f[3] == 0x10 || f[3] == 0x20 || f[3] == 0x30);
    if (record_.config.strict && endsSession && phase_ == Phase::Files && FilesOwed()) {
        Breach("file count: handshake 3 announced " + std::to_string(filesAnnounced_) + " files, " +
               std::to_string(filesDone_) + " came");
        Reply(kRefuse, Answer::kAck, transmit);
        phase_ = Phase::Idle;
        if (f[3] == 0x30) {  // the Reset that ended it
            Remember(f);
            return;
        }
    }
    if (HandleDownloadFrame(f, transmit)) return;
    HandlePlainFrame(f, transmit);
    if (commandSink_ && IsServiceFrame(f)) commandSink_(record_.config.id, f);
}

void SimCamera::HandlePlainFrame(const std::array<uint8_t, 7>& f, const Transmit& transmit) {
    CameraConfig& c = record_.config;
    if (f[2] == 0x90) {
        switch (f[3]) {
            case 0x20: {  // Read Version: raw text, no frame
                ++record_.versionRequests;
                const auto text = VersionText(c);
                Send(text.data(), text.size(), Answer::kVersion, transmit);
                return;
            }
            case 0x60:
                Reply(c.modelVariant, Answer::kService, transmit);
                return;
            case 0x40:
                Reply(c.hwVersion, Answer::kService, transmit);
                return;
            case 0x50:
                Reply(c.lensEtc, Answer::kService, transmit);
                return;
            case 0x66:
                c.modelVariant = f[4];
                break;
            case 0x44:
                c.hwVersion = f[4];
                break;
            case 0x55:
                c.lensEtc = f[4];
                break;
            default:
                break;
        }
    }
    // OSD keys, the 7E image commands, Reset and the setters: recorded, never answered.
    Remember(f);
}

// The download session: 90 10 opens it, 90 30 and 'H' complete the handshake, then per file
// 'X' (length) and 'h' (address) precede the raw image and trailer. True when the frame
// belonged to the session.
bool SimCamera::HandleDownloadFrame(const std::array<uint8_t, 7>& f, const Transmit& transmit) {
    if (f[2] == 0x90 && f[3] == 0x10) {
        phase_ = Phase::Handshake2;
        filesAnnounced_ = filesDone_ = 0;
        haveLength_ = false;
        Reply(kAck, Answer::kAck, transmit);
        return true;
    }
    if (phase_ == Phase::Idle) return false;
    const bool reset = f[2] == 0x90 && f[3] == 0x30;
    if (reset && (phase_ == Phase::Handshake2 || phase_ == Phase::Handshake3)) {
        // Handshake 2 (again, when our answer was lost).
        phase_ = Phase::Handshake3;
        Reply(kAck, Answer::kAck, transmit);
        return true;
    }
    if (reset) {
        // Past the handshake the same bytes are the Reset command: it ends the session.
        phase_ = Phase::Idle;
        return false;
    }
    if (f[2] == 'H' && phase_ != Phase::Handshake2) {
        filesAnnounced_ = f[3];
        filesDone_ = 0;
        phase_ = filesAnnounced_ == 0 ? Phase::Idle : Phase::Files;
        Reply(kAck, Answer::kAck, transmit);
        return true;
    }
    if (phase_ != Phase::Files) return false;
    if (f[2] == 'X') {
        length_ = Bits24(f);
        haveLength_ = length_ <= record_.config.maxImageLength;
        Reply(haveLength_ ? kAck : kRefuse, Answer::kAck, transmit);
        if (!haveLength_) EndStrictSession();
        return true;
    }
    if (f[2] == 'h') {
        BeginImage(Bits24(f), transmit);
        return true;
    }
    return false;
}

void SimCamera::BeginImage(uint32_t address, const Transmit& transmit) {
    // The family's start addresses: main firmware with and without the loader area, and the
    // loader; a model may take fewer (CameraConfig::startAddresses).
    const auto& valid = record_.config.startAddresses;
    const bool known = std::find(valid.begin(), valid.end(), address) != valid.end();
    if (!known || !haveLength_) {
        Reply(kRefuse, Answer::kAck, transmit);
        EndStrictSession();
        return;
    }
    if (record_.config.strict && !AddressFitsRole(address)) {
        Breach("start address: " + Hex(address) + " does not fit file " +
               std::to_string(filesDone_ + 1) + " of " + std::to_string(filesAnnounced_) +
               " (main image 0x4000 or 0x0, then loader 0x2C000)");
        Reply(kRefuse, Answer::kAck, transmit);
        EndStrictSession();
        return;
    }
    current_ = ReceivedImage{};
    current_.startAddress = address;
    current_.declaredLength = length_;
    current_.bytes.reserve(std::min<size_t>(length_, size_t{1} << 20));
    sum_ = 0;
    breached_ = false;
    blockBytes_ = 0;
    haveLength_ = false;  // every file announces its own length
    phase_ = length_ == 0 ? Phase::Trailer : Phase::Image;
    Reply(kAck, Answer::kAck, transmit, record_.config.addressReplyDelayMs);
}

void SimCamera::FinishImage(const Transmit& transmit, const ImageSink& sink) {
    const bool strict = record_.config.strict;
    const auto& trailer = current_.trailer;
    if (strict && trailer.size() != TrailerLength()) {
        Breach("trailer length: " + std::to_string(trailer.size()) + " bytes, a camera of type " +
               (record_.config.typeLetter ? std::string(1, record_.config.typeLetter) : "none") +
               " takes " + std::to_string(TrailerLength()));
    }
    const auto want = WantedModelCode();
    const bool sumOk = trailer[0] == sum_;
    const bool modelOk =
        !want || (trailer.size() == 3 && trailer[1] == (*want)[0] && trailer[2] == (*want)[1]);
    if (strict && want && trailer.size() == 3 && !modelOk) {
        char text[80];
        std::snprintf(text, sizeof text, "model code: %02X %02X, the camera takes %02X %02X",
                      trailer[1], trailer[2], (*want)[0], (*want)[1]);
        Breach(text);
    }
    current_.accepted = sumOk && modelOk && !breached_;
    ++filesDone_;
    phase_ = filesDone_ >= filesAnnounced_ ? Phase::Idle : Phase::Files;
    if (!current_.accepted) EndStrictSession();
    if (current_.accepted && current_.startAddress == 0x4000 && !record_.config.nextVersion.empty())
        record_.config.mainVersion = record_.config.nextVersion;
    Reply(current_.accepted ? kAck : kRefuse, Answer::kAck, transmit,
          record_.config.trailerReplyDelayMs);
    Keep(std::move(current_));
    current_ = ReceivedImage{};
    if (sink) sink(record_.config.id, record_.images.back());
}

void SimCamera::Reply(uint8_t data, Answer kind, const Transmit& transmit, uint32_t instead) {
    const uint8_t id = record_.config.id;
    const uint8_t reply[4] = {kSync, id, data, static_cast<uint8_t>(id + data)};
    Send(reply, sizeof reply, kind, transmit, instead);
}

void SimCamera::Send(const uint8_t* bytes, size_t length, Answer kind, const Transmit& transmit,
                     uint32_t instead) {
    if (record_.config.silent || !transmit) return;
    // A camera answers one frame after the other: an answer never falls due before the one
    // it gave last.
    const uint64_t due = std::max(nowMs_ + DelayOf(kind, instead), lastDueMs_);
    lastDueMs_ = due;
    transmit(bytes, length, static_cast<uint32_t>(due - nowMs_));
}

uint32_t SimCamera::DelayOf(Answer kind, uint32_t instead) {
    const CameraConfig& c = record_.config;
    const ReplyDelay& turns = kind == Answer::kVersion ? c.versionDelay
                              : kind == Answer::kAck   ? c.ackDelay
                                                       : c.serviceDelay;
    size_t& turn = turns_[static_cast<size_t>(kind)];
    DelayRange range;
    if (!turns.empty()) range = turns[std::min(turn++, turns.size() - 1)];
    if (instead != 0) return instead;
    if (range.maxMs <= range.minMs) return range.minMs;
    return std::uniform_int_distribution<uint32_t>(range.minMs, range.maxMs)(draws_);
}

void SimCamera::Remember(const std::array<uint8_t, 7>& frame) {
    auto& frames = record_.osdKeys;
    if (frames.size() >= kMaxKeptFrames) {
        frames.erase(frames.begin(), frames.begin() + kMaxKeptFrames / 2);
    }
    frames.push_back(frame);
}

void SimCamera::Keep(ReceivedImage image) {
    auto& images = record_.images;
    keptBytes_ += image.bytes.size();
    images.push_back(std::move(image));
    size_t drop = 0;
    while (keptBytes_ > kMaxKeptImageBytes && drop + 1 < images.size()) {
        keptBytes_ -= images[drop++].bytes.size();
    }
    images.erase(images.begin(), images.begin() + static_cast<std::ptrdiff_t>(drop));
}

}  // namespace kes::camsim
