#include "camsim/CameraBus.h"

#include <chrono>
#include <random>

#include "camsim/SimCamera.h"

namespace kes::camsim {

namespace {

// Bytes that can begin no answer of the family: a reply frame begins with FF, a version text
// with a digit, the prefix 0F or a type letter.
bool CanBeNoise(uint8_t b) {
    return b != 0xFF && b != 0x0F && (b < '0' || b > '9') && b != 'B' && b != 'M' && b != 'D' &&
           b != 'S';
}

}  // namespace

struct CameraBus::Impl {
    std::vector<SimCamera> cameras;
    std::function<void(const uint8_t*, size_t)> now;
    std::function<void(const uint8_t*, size_t, uint32_t)> later;
    LineConditions line;
    uint64_t sent = 0;  // bytes the program has sent since SetLine
    bool gone = false;
    std::function<void()> goneSink;
    // The same noise in every run, so that a failing run can be repeated.
    std::minstd_rand noiseDraws{0x4E01u};

    void Lookalike(std::vector<uint8_t>& bytes, uint32_t count) {
        static constexpr char kAnswerBytes[] = "0123456789.BMDS";
        std::uniform_int_distribution<size_t> any(0, sizeof kAnswerBytes - 2);
        for (uint32_t i = 0; i < count; ++i)
            bytes.push_back(static_cast<uint8_t>(kAnswerBytes[any(noiseDraws)]));
    }

    void Send(const uint8_t* data, size_t length, uint32_t delayMs) {
        if (length == 0) return;
        if (delayMs != 0 && later) {
            later(data, length, delayMs);
        } else if (now) {
            now(data, length);
        }
    }

    void Answer(const uint8_t* data, size_t length, uint32_t delayMs) {
        if (gone) return;
        std::vector<uint8_t> bytes;
        if (line.noiseBytes != 0) {
            std::uniform_int_distribution<int> any(0x00, 0xFE);
            while (bytes.size() < line.noiseBytes) {
                const auto b = static_cast<uint8_t>(any(noiseDraws));
                if (CanBeNoise(b)) bytes.push_back(b);
            }
        }
        Lookalike(bytes, line.lookalikeBytes);
        bytes.insert(bytes.end(), data, data + length);
        Lookalike(bytes, line.trailingBytes);
        if (line.splitGapMs != 0 && bytes.size() > 1) {
            // Cut inside the answer itself, the noise before it with the first part.
            const size_t cut = bytes.size() - line.trailingBytes - length / 2;
            Send(bytes.data(), cut, delayMs);
            Send(bytes.data() + cut, bytes.size() - cut, delayMs + line.splitGapMs);
            return;
        }
        Send(bytes.data(), bytes.size(), delayMs);
    }
    SimCamera::Transmit transmit = [this](const uint8_t* data, size_t length, uint32_t delayMs) {
        Answer(data, length, delayMs);
    };
    SimCamera::ImageSink sink;
    std::function<uint64_t()> clock = [] {
        const auto since = std::chrono::steady_clock::now().time_since_epoch();
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::milliseconds>(since).count());
    };
};

CameraBus::CameraBus(std::vector<CameraConfig> cameras) : impl_(std::make_unique<Impl>()) {
    impl_->cameras.reserve(cameras.size());
    for (const auto& c : cameras) impl_->cameras.emplace_back(c);
}

CameraBus::~CameraBus() = default;

void CameraBus::SetTransmit(std::function<void(const uint8_t*, size_t)> transmit) {
    impl_->now = std::move(transmit);
}

void CameraBus::SetLateTransmit(
    std::function<void(const uint8_t*, size_t, uint32_t delayMs)> transmit) {
    impl_->later = std::move(transmit);
}

void CameraBus::SetClock(std::function<uint64_t()> nowMs) { impl_->clock = std::move(nowMs); }

void CameraBus::SetBreachSink(std::function<void(uint8_t id, const std::string& rule)> sink) {
    for (auto& camera : impl_->cameras) camera.SetBreachSink(sink);
}

void CameraBus::SetImageSink(std::function<void(uint8_t id, const ReceivedImage&)> sink) {
    impl_->sink = std::move(sink);
}

void CameraBus::SetCommandSink(
    std::function<void(uint8_t id, const std::array<uint8_t, 7>&)> sink) {
    for (auto& camera : impl_->cameras) camera.SetCommandSink(sink);
}

void CameraBus::SetLine(const LineConditions& line) {
    impl_->line = line;
    impl_->sent = 0;
    impl_->gone = false;
}

const LineConditions& CameraBus::Line() const { return impl_->line; }

void CameraBus::SetLineGoneSink(std::function<void()> sink) { impl_->goneSink = std::move(sink); }

bool CameraBus::LineGone() const { return impl_->gone; }

void CameraBus::Receive(const uint8_t* data, size_t length) {
    Impl& d = *impl_;
    if (d.gone) return;
    // What was on the wire: the bytes up to where the line went, one garbled by a collision.
    const LineConditions& line = d.line;
    size_t usable = length;
    bool goesNow = false;
    if (line.dropAfterBytes != 0 && d.sent + length >= line.dropAfterBytes) {
        usable = static_cast<size_t>(line.dropAfterBytes - d.sent);
        goesNow = true;
    }
    std::vector<uint8_t> wire(data, data + usable);
    if (line.collideAtByte > d.sent && line.collideAtByte <= d.sent + usable) {
        auto& b = wire[static_cast<size_t>(line.collideAtByte - d.sent - 1)];
        b = static_cast<uint8_t>(~b);
    }
    d.sent += usable;
    // The adapter hears the bytes as they go out, before any camera can answer them.
    if (line.echo && !wire.empty() && line.lateEchoMs != 0 && d.later) {
        d.later(wire.data(), wire.size(), line.lateEchoMs);
    } else if (line.echo && !wire.empty() && d.now) {
        d.now(wire.data(), wire.size());
    }
    // Gone with its last byte: the cameras hear it, but no answer comes back.
    d.gone = goesNow;
    // Every camera hears every byte; byte by byte so that answers leave in the order their
    // frames ended. Bytes that came together share one time.
    const uint64_t now = d.clock();
    for (const uint8_t b : wire) {
        for (auto& camera : d.cameras) camera.Take(b, now, d.transmit, d.sink);
    }
    for (auto& camera : d.cameras) camera.EndOfInput(d.transmit, d.sink);
    if (goesNow && d.goneSink) d.goneSink();
}

void CameraBus::AbortTransfers() {
    for (auto& camera : impl_->cameras) camera.AbortTransfer();
}

const CameraRecord* CameraBus::Find(uint8_t id) const {
    for (const auto& camera : impl_->cameras) {
        if (camera.Record().config.id == id) return &camera.Record();
    }
    return nullptr;
}

}  // namespace kes::camsim
