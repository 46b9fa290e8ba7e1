#include "camsim/SimCamera.h"

#include <algorithm>
#include <utility>

#include "camsim/VersionText.h"

namespace kes::camsim {
namespace {

constexpr uint8_t kSync = 0xFF;
constexpr uint8_t kAck = 0x06;
constexpr uint8_t kRefuse = 0x44;  // 'D'

// Start addresses a camera of the family takes: main firmware with and without the loader
// area, and the loader.
constexpr uint32_t kValidAddresses[] = {0x4000, 0x0, 0x2C000};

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

SimCamera::SimCamera(const CameraConfig& config) { record_.config = config; }

void SimCamera::Take(uint8_t byte, const Transmit& transmit, const ImageSink& sink) {
    switch (phase_) {
        case Phase::Image:
            current_.bytes.push_back(byte);
            sum_ = static_cast<uint8_t>(sum_ + byte);
            if (current_.bytes.size() == length_) phase_ = Phase::Trailer;
            return;
        case Phase::Trailer:
            current_.trailer.push_back(byte);
            if (current_.trailer.size() == TrailerLength()) FinishImage(transmit, sink);
            return;
        default:
            TakeFrameByte(byte, transmit);
    }
}

void SimCamera::AbortTransfer() {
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
                Send(text.data(), text.size(), transmit);
                return;
            }
            case 0x60:
                Reply(c.modelVariant, transmit);
                return;
            case 0x40:
                Reply(c.hwVersion, transmit);
                return;
            case 0x50:
                Reply(c.lensEtc, transmit);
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
        Reply(kAck, transmit);
        return true;
    }
    if (phase_ == Phase::Idle) return false;
    const bool reset = f[2] == 0x90 && f[3] == 0x30;
    if (reset && (phase_ == Phase::Handshake2 || phase_ == Phase::Handshake3)) {
        // Handshake 2 (again, when our answer was lost).
        phase_ = Phase::Handshake3;
        Reply(kAck, transmit);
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
        Reply(kAck, transmit);
        return true;
    }
    if (phase_ != Phase::Files) return false;
    if (f[2] == 'X') {
        length_ = Bits24(f);
        haveLength_ = length_ <= record_.config.maxImageLength;
        Reply(haveLength_ ? kAck : kRefuse, transmit);
        return true;
    }
    if (f[2] == 'h') {
        BeginImage(Bits24(f), transmit);
        return true;
    }
    return false;
}

void SimCamera::BeginImage(uint32_t address, const Transmit& transmit) {
    const bool known = std::find(std::begin(kValidAddresses), std::end(kValidAddresses), address) !=
                       std::end(kValidAddresses);
    if (!known || !haveLength_) {
        Reply(kRefuse, transmit);
        return;
    }
    current_ = ReceivedImage{};
    current_.startAddress = address;
    current_.declaredLength = length_;
    current_.bytes.reserve(std::min<size_t>(length_, size_t{1} << 20));
    sum_ = 0;
    haveLength_ = false;  // every file announces its own length
    phase_ = length_ == 0 ? Phase::Trailer : Phase::Image;
    Reply(kAck, transmit, record_.config.addressReplyDelayMs);
}

void SimCamera::FinishImage(const Transmit& transmit, const ImageSink& sink) {
    const auto& want = record_.config.expectedModelCode;
    const bool sumOk = current_.trailer[0] == sum_;
    const bool modelOk =
        !want || (current_.trailer.size() == 3 && current_.trailer[1] == (*want)[0] &&
                  current_.trailer[2] == (*want)[1]);
    current_.accepted = sumOk && modelOk;
    ++filesDone_;
    phase_ = filesDone_ >= filesAnnounced_ ? Phase::Idle : Phase::Files;
    Reply(current_.accepted ? kAck : kRefuse, transmit, record_.config.trailerReplyDelayMs);
    Keep(std::move(current_));
    current_ = ReceivedImage{};
    if (sink) sink(record_.config.id, record_.images.back());
}

void SimCamera::Reply(uint8_t data, const Transmit& transmit, uint32_t delayMs) const {
    const uint8_t id = record_.config.id;
    const uint8_t reply[4] = {kSync, id, data, static_cast<uint8_t>(id + data)};
    Send(reply, sizeof reply, transmit, delayMs);
}

void SimCamera::Send(const uint8_t* bytes, size_t length, const Transmit& transmit,
                     uint32_t delayMs) const {
    if (!record_.config.silent && transmit) transmit(bytes, length, delayMs);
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
