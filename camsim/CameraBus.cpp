#include "camsim/CameraBus.h"

#include <chrono>

#include "camsim/SimCamera.h"

namespace kes::camsim {

struct CameraBus::Impl {
    std::vector<SimCamera> cameras;
    std::function<void(const uint8_t*, size_t)> now;
    std::function<void(const uint8_t*, size_t, uint32_t)> later;
    SimCamera::Transmit transmit = [this](const uint8_t* data, size_t length, uint32_t delayMs) {
        if (delayMs != 0 && later) {
            later(data, length, delayMs);
        } else if (now) {
            now(data, length);
        }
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

void CameraBus::Receive(const uint8_t* data, size_t length) {
    // Every camera hears every byte; byte by byte so that answers leave in the order their
    // frames ended. Bytes that came together share one time.
    const uint64_t now = impl_->clock();
    for (size_t i = 0; i < length; ++i) {
        for (auto& camera : impl_->cameras) {
            camera.Take(data[i], now, impl_->transmit, impl_->sink);
        }
    }
    for (auto& camera : impl_->cameras) camera.EndOfInput(impl_->transmit, impl_->sink);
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
