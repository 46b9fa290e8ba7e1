// The waits for a camera's answer that run on the injectable clock, against the simulated
// camera (kestrune-camsim's bus) answering late in virtual time: each window with the answer
// just inside it (taken, nothing sent again) and just outside it (given up on at the window's
// end). A window shortened below what the protocol gives the camera fails the inside rows.

#include <gtest/gtest.h>

#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "camera/CommandFrame.h"
#include "camera/FirmwareDownload.h"
#include "camera/ReplyParser.h"
#include "camera/ServiceCommands.h"
#include "camsim/CameraBus.h"
#include "camsim/CameraDescription.h"
#include "core/Clock.h"
#include "core/InlineWorkerWindow.h"
#include "tests/TestNames.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

// The simulated bus on the virtual clock: what the code sends goes in at the clock's time,
// and each answer comes out to `arrive` once its delay has passed in virtual time.
class VirtualBus {
  public:
    VirtualBus(VirtualClock& clock, const std::string& camera, std::function<void(Bytes)> arrive)
        : clock_(clock), arrive_(std::move(arrive)), bus_(Cameras(camera)) {
        bus_.SetClock([this] { return clock_.NowMs(); });
        bus_.SetTransmit([this](const uint8_t* d, size_t n) { arrive_(Bytes(d, d + n)); });
        bus_.SetLateTransmit([this](const uint8_t* d, size_t n, uint32_t ms) {
            clock_.At(clock_.NowMs() + ms, [this, b = Bytes(d, d + n)] { arrive_(b); });
        });
    }

    void Send(const uint8_t* data, size_t length) {
        sent.push_back({clock_.NowMs(), Bytes(data, data + length)});
        bus_.Receive(data, length);
    }
    // When each send of exactly these bytes went out.
    std::vector<uint64_t> TimesOf(const Bytes& bytes) const {
        std::vector<uint64_t> times;
        for (const auto& [at, b] : sent)
            if (b == bytes) times.push_back(at);
        return times;
    }
    const camsim::CameraRecord& Camera() const { return *bus_.Find(1); }

    std::vector<std::pair<uint64_t, Bytes>> sent;

  private:
    static std::vector<camsim::CameraConfig> Cameras(const std::string& description) {
        camsim::CameraConfig config;
        std::string error;
        if (!camsim::ParseCameraDescription(description, &config, &error)) ADD_FAILURE() << error;
        return {config};
    }

    VirtualClock& clock_;
    std::function<void(Bytes)> arrive_;
    camsim::CameraBus bus_;
};

Bytes FrameBytes(uint8_t cmd1, uint8_t cmd2, uint8_t data1 = 0, uint8_t data2 = 0) {
    const CommandFrame f = BuildCommandFrame(1, cmd1, cmd2, data1, data2);
    return Bytes(f.begin(), f.end());
}

// --- the download's steps ---

// The DVR link to the bus: answers reach the parser's DVR entry, as DataReceived would.
class BusOverDvr final : public BusLink {
  public:
    explicit BusOverDvr(VirtualBus& bus) : bus_(bus) {}
    int16_t SendData(const uint8_t* data, uint32_t length) override {
        bus_.Send(data, length);
        return 0;
    }

  private:
    VirtualBus& bus_;
};

struct StepWindowRow {
    const char* name;
    const char* camera;  // a strict type-B camera, and how late it answers
    Bytes frame;         // the step's frame; empty for the trailer, which is never sent again
    uint32_t windowMs;   // the step's wait per attempt: n polls of t ms
    bool inside;
};

void PrintTo(const StepWindowRow& r, std::ostream* os) { *os << r.name; }

// 2500 bytes: three blocks.
const Bytes kHeader = FrameBytes('X', 0x00, 0x09, 0xC4);
const Bytes kAddress = FrameBytes('h', 0x00, 0x40, 0x00);

// The camera's acknowledgements come in the order handshake 1, 2, 3, header, address,
// trailer: ack-delay's turns pick the one that comes late.
const StepWindowRow kStepWindows[] = {
    {"handshake 1 inside", "ack-delay=1499/0", FrameBytes(0x90, 0x10), 1500, true},
    {"handshake 1 outside", "ack-delay=1501/0", FrameBytes(0x90, 0x10), 1500, false},
    {"handshake 2 inside", "ack-delay=0/1999/0", FrameBytes(0x90, 0x30), 2000, true},
    {"handshake 2 outside", "ack-delay=0/2001/0", FrameBytes(0x90, 0x30), 2000, false},
    {"handshake 3 inside", "ack-delay=0/0/1999/0", FrameBytes('H', 1), 2000, true},
    {"handshake 3 outside", "ack-delay=0/0/2001/0", FrameBytes('H', 1), 2000, false},
    {"header inside", "ack-delay=0/0/0/1999/0", kHeader, 2000, true},
    {"header outside", "ack-delay=0/0/0/2001/0", kHeader, 2000, false},
    {"address inside", "address-delay=8999", kAddress, 9000, true},
    {"address outside", "address-delay=9001", kAddress, 9000, false},
    {"trailer inside", "trailer-delay=69999", {}, 70000, true},
    {"trailer outside", "trailer-delay=70001", {}, 70000, false},
};

class DownloadAnswerWindow : public ::testing::TestWithParam<StepWindowRow> {
  protected:
    DownloadAnswerWindow() {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto folder = std::filesystem::temp_directory_path() /
                                ("kes-answer-window-" + std::to_string(random()));
            if (std::filesystem::create_directory(folder)) dir_ = folder;
        }
        if (dir_.empty()) ADD_FAILURE() << "no temporary folder";
    }
    ~DownloadAnswerWindow() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

TEST_P(DownloadAnswerWindow, StepTakesTheAnswerWithinItsWindowOnly) {
    const StepWindowRow& row = GetParam();
    SessionState s;
    ReplyParser parser(s);
    VirtualClock clock;
    VirtualBus bus(clock, std::string("id=1,type=B,strict,") + row.camera,
                   [&](const Bytes& b) { parser.OnDvrData(b.data(), uint32_t(b.size())); });
    BusOverDvr link(bus);
    InlineWorkerWindow window;

    Bytes image(2500);
    for (size_t i = 0; i < image.size(); ++i) image[i] = uint8_t(i * 7 + i / 256);
    const auto path = (dir_ / "R2460B_V02.bin").string();
    std::ofstream(path, std::ios::binary)
        .write(reinterpret_cast<const char*>(image.data()), std::streamsize(image.size()));
    s.m_Rs485Id = 1;
    s.m_CameraType = 1;
    s.m_UseFirmware = 1;
    s.m_FirmwarePath = path;
    BeginDownload(s);
    DownloadThread(s, link, clock, window);

    if (row.frame.empty()) {  // the trailer: one wait, no resend
        const uint64_t trailerSent = bus.sent.back().first;
        if (row.inside) {
            EXPECT_EQ(s.m_StatusText, "Firmware upgrade is complete!");
            ASSERT_EQ(bus.Camera().images.size(), 1u);
            EXPECT_TRUE(bus.Camera().images[0].accepted);
        } else {
            EXPECT_EQ(s.m_StatusText, "Fail to firmware upgrading!");
            EXPECT_EQ(clock.NowMs() - trailerSent, row.windowMs) << "given up at the window's end";
        }
        return;
    }
    const auto times = bus.TimesOf(row.frame);
    ASSERT_FALSE(times.empty());
    if (row.inside) {
        EXPECT_EQ(times.size(), 1u) << "sent again although answered within its window";
        EXPECT_EQ(s.m_StatusText, "Firmware upgrade is complete!");
        ASSERT_EQ(bus.Camera().images.size(), 1u);
        EXPECT_EQ(bus.Camera().images[0].bytes, image);
        EXPECT_TRUE(bus.Camera().images[0].accepted);
    } else {
        ASSERT_GE(times.size(), 2u) << "an answer after the window was waited for";
        EXPECT_EQ(times[1] - times[0], row.windowMs) << "sent again at the window's end";
    }
}

INSTANTIATE_TEST_SUITE_P(Steps, DownloadAnswerWindow, ::testing::ValuesIn(kStepWindows),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name)
                                 if (c == ' ') c = '_';
                             return name;
                         });

// --- the service commands over the local port ---

// The local port on the bus: answers that come while it is open queue up in the receive ring;
// after the command, the ring goes to the parser's direct entry in one delivery, as the
// window's WM_SERIAL_RECEIVED does once the handler has returned.
class BusOnLocalPort final : public LocalPortAccess {
  public:
    BusOnLocalPort(SessionState& s, VirtualClock& clock, const std::string& camera)
        : s_(s), bus_(clock, camera, [this](const Bytes& b) {
              if (s_.m_LocalPortOpen) ring_.insert(ring_.end(), b.begin(), b.end());
          }) {}
    void OpenLocalPort() override { s_.m_LocalPortOpen = 1; }
    void CloseLocalPort() override { s_.m_LocalPortOpen = 0; }
    bool SendLocalFrame(const CommandFrame& frame) override {
        bus_.Send(frame.data(), frame.size());
        return true;
    }
    void Drain(ReplyParser& parser) {
        if (!ring_.empty()) parser.OnDirectData(ring_.data(), ring_.size());
        ring_.clear();
    }

  private:
    SessionState& s_;
    Bytes ring_;
    VirtualBus bus_;
};

struct ServiceWindowRow {
    const char* name;
    ServiceCommand command;
    const char* camera;  // how late the type-M camera answers
    std::string SessionState::*text;
    const char* shown;  // the text once the answers are read
};

void PrintTo(const ServiceWindowRow& r, std::ostream* os) { *os << r.name; }

// The port closes after the last pause: 400 ms after 90 60, 300 ms after 90 50 (which follows
// 90 40 by 200 ms), 300 ms after 90 20. The camera's model variant 3, hw 1, lens 0x10.
const ServiceWindowRow kServiceWindows[] = {
    {"read model inside", ServiceCommand::kReadModel, "service-delay=399",
     &SessionState::m_ModelText, "D-AF-IR-25Hz"},
    {"read model outside", ServiceCommand::kReadModel, "service-delay=401",
     &SessionState::m_ModelText, ""},
    {"set model read-back inside", ServiceCommand::kSetModel, "service-delay=399",
     &SessionState::m_ModelText, "D-AF-IR-25Hz"},
    {"set model read-back outside", ServiceCommand::kSetModel, "service-delay=401",
     &SessionState::m_ModelText, ""},
    {"read info, H/W inside", ServiceCommand::kReadInfo, "service-delay=499/0",
     &SessionState::m_InfoText, "1.1.0"},
    {"read info, H/W outside", ServiceCommand::kReadInfo, "service-delay=501/0",
     &SessionState::m_InfoText, ""},
    {"read info, Lens inside", ServiceCommand::kReadInfo, "service-delay=0/299",
     &SessionState::m_InfoText, "1.1.0"},
    {"read info, Lens outside", ServiceCommand::kReadInfo, "service-delay=0/301",
     &SessionState::m_InfoText, "1."},
    {"read version inside", ServiceCommand::kReadVersion, "version-delay=299",
     &SessionState::m_StatusText, "Main - v1.2.3 ,   Loader - v1.0.4M"},
    {"read version outside", ServiceCommand::kReadVersion, "version-delay=301",
     &SessionState::m_StatusText, ""},
};

class ServiceAnswerWindow : public ::testing::TestWithParam<ServiceWindowRow> {};

TEST_P(ServiceAnswerWindow, AnswerCountsOnlyWhileThePortIsOpen) {
    const ServiceWindowRow& row = GetParam();
    SessionState s;
    ReplyParser parser(s);
    VirtualClock clock;
    BusOnLocalPort port(s, clock, std::string("id=1,type=M,model=3,strict,") + row.camera);
    s.m_Rs485Id = 1;
    s.m_CameraType = 2;  // as the version text told
    s.m_ModelVariantSel = 3;
    ASSERT_TRUE(RunServiceCommand(row.command, s, port, clock, {}));
    port.Drain(parser);
    EXPECT_EQ(s.*row.text, row.shown);
}

INSTANTIATE_TEST_SUITE_P(Commands, ServiceAnswerWindow, ::testing::ValuesIn(kServiceWindows),
                         test::RowName());

}  // namespace
}  // namespace kes
