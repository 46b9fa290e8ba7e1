// An acknowledged upgrade through the line layers a local port is opened with (the echo layer
// over direction control), in virtual time, against a strict simulated camera: on a clean bus
// the wire carries exactly the protocol's bytes at exactly its times, whatever the echo
// setting, and an adapter that hears its own transmission changes nothing on the wire either.
#include <gtest/gtest.h>

#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "camera/FirmwareDownload.h"
#include "camera/ReplyParser.h"
#include "camsim/CameraBus.h"
#include "core/Clock.h"
#include "core/InlineWorkerWindow.h"
#include "serial/DirectedLine.h"
#include "serial/EchoLine.h"
#include "tests/serial/BusLineFakes.h"

namespace kes {
namespace {

using testing::BusLog;
using testing::Bytes;
using testing::HexText;
using testing::RecordingSignals;

// One write that reached the device, at its virtual time.
struct OnWire {
    uint64_t atMs;
    Bytes bytes;
    bool operator==(const OnWire&) const = default;
};

std::string Text(const std::vector<OnWire>& wire) {
    std::string text;
    for (const OnWire& w : wire) {
        text += "@" + std::to_string(w.atMs) + " ";
        text += w.bytes.size() > 16 ? std::to_string(w.bytes.size()) + " bytes from " +
                                          HexText(Bytes(w.bytes.begin(), w.bytes.begin() + 4))
                                    : HexText(w.bytes);
        text += "\n";
    }
    return text;
}

// The device under the layers: records each write with the virtual time, hands it to the
// simulated bus and keeps what the bus sends back (the cameras' answers, the adapter's echo)
// for the next read.
class WireDevice final : public SerialLine {
  public:
    WireDevice(camsim::CameraBus& bus, VirtualClock& clock, std::vector<OnWire>& wire)
        : bus_(bus), clock_(clock), wire_(wire) {
        bus_.SetTransmit(
            [this](const uint8_t* d, size_t n) { input_.insert(input_.end(), d, d + n); });
    }
    Wake WaitForInput() override { return input_.empty() ? Wake::kCancelled : Wake::kReceived; }
    void CancelWait() override {}
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override {
        const size_t n = std::min(capacity, input_.size());
        std::copy_n(input_.begin(), n, buffer);
        input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    long Write(const uint8_t* data, size_t length, uint32_t) override {
        wire_.push_back({clock_.NowMs(), Bytes(data, data + length)});
        bus_.Receive(data, length);
        return static_cast<long>(length);
    }
    void Purge() override { input_.clear(); }
    std::string Problem() const override { return {}; }

  private:
    camsim::CameraBus& bus_;
    VirtualClock& clock_;
    std::vector<OnWire>& wire_;
    std::deque<uint8_t> input_;
};

// The local port as the engine sees it, without the reader thread: each block is written to
// the line, and what the line then hands on goes to the parser's direct entry at once.
class LineLink final : public BusLink {
  public:
    LineLink(SerialLine& line, ReplyParser& parser) : line_(line), parser_(parser) {}
    int16_t SendData(const uint8_t* data, uint32_t length) override {
        if (line_.Write(data, length, 0) != static_cast<long>(length)) return -1;
        uint8_t buffer[2048];
        while (const size_t n = line_.ReadAvailable(buffer, sizeof buffer)) {
            parser_.OnDirectData(buffer, n);
        }
        return 0;
    }

  private:
    SerialLine& line_;
    ReplyParser& parser_;
};

Bytes Image(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 13 + i / 256);
    return b;
}

TEST(CleanBusWire, AnUpgradeSendsTheSameBytesAtTheSameTimesThroughTheLineLayers) {
    const struct {
        const char* name;
        EchoMode echo;
        bool adapterEchoes;
    } rows[] = {
        {"echo off, direction none", EchoMode::kOff, false},
        {"echo auto (the default), direction none", EchoMode::kAuto, false},
        {"echo auto, an adapter that echoes", EchoMode::kAuto, true},
        {"echo on, an adapter that echoes", EchoMode::kOn, true},
    };
    const Bytes image = Image(1500);
    const auto folder = std::filesystem::temp_directory_path() /
                        ("kes-clean-wire-" + std::to_string(std::random_device{}()));
    ASSERT_TRUE(std::filesystem::create_directory(folder));
    const std::string path = (folder / "R2460B_V02.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()),
               static_cast<std::streamsize>(image.size()));
    uint8_t sum = 0;
    for (const uint8_t b : image) sum = static_cast<uint8_t>(sum + b);

    // The protocol's bytes and times for a type-B camera at ID 1: the handshake, the header
    // (1500 = 00 05 DC) and address frame (0x4000), a block a second, the one-byte trailer.
    // The 3 s after handshake 1 are the camera's restart.
    const std::vector<OnWire> expected = {
        {0, {0xFF, 0x01, 0x90, 0x10, 0x00, 0x00, 0xA1}},
        {3000, {0xFF, 0x01, 0x90, 0x30, 0x00, 0x00, 0xC1}},
        {3000, {0xFF, 0x01, 0x48, 0x01, 0x00, 0x00, 0x4A}},
        {3000, {0xFF, 0x01, 0x58, 0x00, 0x05, 0xDC, 0x3A}},
        {3000, {0xFF, 0x01, 0x68, 0x00, 0x40, 0x00, 0xA9}},
        {3000, Bytes(image.begin(), image.begin() + 1024)},
        {4000, Bytes(image.begin() + 1024, image.end())},
        {5000, {sum}},
    };

    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        VirtualClock clock;
        camsim::CameraConfig camera;
        camera.typeLetter = 'B';
        camera.strict = true;  // block pacing on the virtual clock, the trailer of its type
        camsim::CameraBus bus({camera});
        bus.SetClock([&] { return clock.NowMs(); });
        std::vector<std::string> breaches;
        bus.SetBreachSink([&](uint8_t, const std::string& rule) { breaches.push_back(rule); });
        camsim::LineConditions conditions;
        conditions.echo = row.adapterEchoes;
        bus.SetLine(conditions);

        std::vector<OnWire> wire;
        BusLog controls;
        std::string error;
        auto line = WithEcho(WithDirection(std::make_unique<WireDevice>(bus, clock, wire),
                                           std::make_unique<RecordingSignals>(&controls),
                                           Direction{}, "/dev/ttyUSB0", &error),
                             row.echo);
        ASSERT_TRUE(line) << error;

        SessionState s;
        s.m_Rs485Id = 1;
        s.m_CameraType = 1;
        s.m_UseFirmware = 1;
        s.m_FirmwarePath = path;
        ReplyParser parser(s);
        size_t noise = 0;
        parser.SetNoiseSink([&](const uint8_t*, size_t n) { noise += n; });
        LineLink link(*line, parser);
        InlineWorkerWindow window;
        BeginDownload(s);
        DownloadThread(s, link, clock, window);

        EXPECT_EQ(s.m_StatusText, kUpgradeCompleteText);
        EXPECT_EQ(Text(wire), Text(expected));
        EXPECT_TRUE(wire == expected) << "the blocks' bytes differ";
        // Only the protocol's pauses: no wait for an answer ran a single poll step.
        EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(5, 1000));
        EXPECT_EQ(clock.NowMs(), 5000u);
        EXPECT_TRUE(controls.calls.empty()) << "direction none makes no control call";
        EXPECT_EQ(noise, 0u);
        EXPECT_FALSE(line->TakeEchoClash());
        EXPECT_TRUE(breaches.empty()) << breaches.front();
        const camsim::CameraRecord* record = bus.Find(1);
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->images.size(), 1u);
        EXPECT_TRUE(record->images[0].accepted);
        EXPECT_EQ(record->images[0].bytes, image);
    }
    std::filesystem::remove_all(folder);
}

}  // namespace
}  // namespace kes
