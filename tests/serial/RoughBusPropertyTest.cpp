// Random mixes of what a rough bus does, in virtual time, through the same pieces a run over a
// local port uses (the echo layer, the reply parser with its recognition by form, the version
// reads of a session with their second read, the file check and the download against a strict
// simulated camera). Whatever the mix, the run ends in the true result or a clear refusal:
// never a wrong version shown, a camera type decided wrong, an image for another type sent, or
// a refused upgrade called complete.
#include <gtest/gtest.h>
#include <rapidcheck.h>

#include <chrono>
#include <cstdio>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include "camera/CommandFrame.h"
#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "camera/ReplyParser.h"
#include "camsim/CameraBus.h"
#include "camsim/VersionText.h"
#include "core/Clock.h"
#include "core/InlineWorkerWindow.h"
#include "serial/EchoLine.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

struct Scenario {
    char type = 'B';
    camsim::VersionForm form = camsim::VersionForm::A;
    uint32_t noise = 0;
    uint32_t lookalike = 0;
    uint32_t trailing = 0;
    uint32_t splitMs = 0;
    bool echo = false;
    uint32_t lateEchoMs = 0;
    EchoMode setting = EchoMode::kAuto;
    uint32_t versionDelayMs = 0;
    uint32_t versionDelayMaxMs = 0;
    bool dvrEntry = false;
    char imageType = 'B';
    bool refuses = false;  // the camera refuses the image ('D')
};

std::ostream& operator<<(std::ostream& os, const Scenario& s) {
    return os << "type " << s.type << " form " << camsim::FormName(s.form) << " noise " << s.noise
              << " lookalike " << s.lookalike << " trailing " << s.trailing << " split "
              << s.splitMs << " echo " << s.echo << " late-echo " << s.lateEchoMs << " setting "
              << EchoModeName(s.setting) << " version-delay " << s.versionDelayMs << ".."
              << s.versionDelayMaxMs << " dvr-entry " << s.dvrEntry << " image " << s.imageType
              << " refuses " << s.refuses;
}

// How a run ended.
struct Outcome {
    std::string shown;      // the version text read first, empty when none
    uint8_t type = 0;       // the camera type it gave
    bool clash = false;     // the line reported a collision or an echoing adapter: stopped
    bool checked = false;   // the file check accepted the image
    bool sent = false;      // the download ran
    std::string status;     // its last status text
    bool accepted = false;  // the camera took the image
};

uint8_t TypeNumber(char letter) {
    switch (letter) {
        case 'B':
            return 1;
        case 'M':
            return 2;
        case 'D':
            return 3;
        case 'S':
            return 4;
        default:
            return 0;
    }
}

// An image's name for a camera type at Rev2.0.
const char* ImageName(char type) {
    switch (type) {
        case 'M':
            return "R2460AF_v2.bin";
        case 'D':
            return "R2460VD_v2.bin";
        case 'S':
            return "R2460BM_v2.bin";
        default:
            return "R2460B__v2.bin";
    }
}

// The line under the echo layer: writes go onto the simulated bus, what it sends back waits
// here.
class BusDevice final : public SerialLine {
  public:
    explicit BusDevice(camsim::CameraBus& bus) : bus_(bus) {}
    Wake WaitForInput() override { return input.empty() ? Wake::kCancelled : Wake::kReceived; }
    void CancelWait() override {}
    size_t ReadAvailable(uint8_t* buffer, size_t capacity) override {
        const size_t n = std::min(capacity, input.size());
        std::copy_n(input.begin(), n, buffer);
        input.erase(input.begin(), input.begin() + static_cast<std::ptrdiff_t>(n));
        return n;
    }
    long Write(const uint8_t* data, size_t length, uint32_t) override {
        bus_.Receive(data, length);
        return static_cast<long>(length);
    }
    void Purge() override { input.clear(); }
    std::string Problem() const override { return {}; }
    std::deque<uint8_t> input;

  private:
    camsim::CameraBus& bus_;
};

class RoughRun final : public BusLink {
  public:
    RoughRun(const Scenario& sc, const std::string& folder) : sc_(sc), folder_(folder) {
        camera_.id = 1;
        camera_.typeLetter = sc.type;
        camera_.form = sc.form;
        const auto versions = camsim::DefaultVersions(sc.form, sc.type);
        camera_.mainVersion = versions.first;
        camera_.loaderVersion = versions.second;
        camera_.strict = true;
        if (sc.versionDelayMaxMs != 0)
            camera_.versionDelay = {{sc.versionDelayMs, sc.versionDelayMaxMs}};
        if (sc.refuses) camera_.maxImageLength = 16;
        bus_ = std::make_unique<camsim::CameraBus>(std::vector<camsim::CameraConfig>{camera_});
        bus_->SetClock([this] { return clock_.NowMs(); });
        camsim::LineConditions line;
        line.echo = sc.echo;
        line.noiseBytes = sc.noise;
        line.lookalikeBytes = sc.lookalike;
        line.trailingBytes = sc.trailing;
        line.splitGapMs = sc.splitMs;
        line.lateEchoMs = sc.echo ? sc.lateEchoMs : 0;
        bus_->SetLine(line);
        auto device = std::make_unique<BusDevice>(*bus_);
        device_ = device.get();
        bus_->SetTransmit([this](const uint8_t* d, size_t n) {
            device_->input.insert(device_->input.end(), d, d + n);
        });
        bus_->SetLateTransmit([this](const uint8_t* d, size_t n, uint32_t delayMs) {
            clock_.At(clock_.NowMs() + delayMs, [this, bytes = Bytes(d, d + n)] {
                device_->input.insert(device_->input.end(), bytes.begin(), bytes.end());
                Pump();
            });
        });
        line_ = WithEcho(std::move(device), sc.setting);
        parser_.SetVersionWaitEnds(true);
        s_.m_Rs485Id = 1;
    }

    // Sends, then hands what came back on to the parser, as the reader thread does.
    int16_t SendData(const uint8_t* data, uint32_t length) override {
        if (clash_) return -1;
        line_->Write(data, length, 0);
        Pump();
        return 0;
    }

    Outcome Go() {
        Outcome out;
        const std::string first = ReadCameraVersion();
        out.clash = clash_;
        if (first.empty() || clash_) return out;
        out.shown = first;
        out.type = s_.m_CameraType;
        s_.m_FirmwarePath = folder_ + "/" + ImageName(sc_.imageType);
        s_.m_UseFirmware = 1;
        s_.m_ModelRev = 1;
        FileCheckInput in = FileCheckInputFrom(s_);
        in.dvrConnected = in.dvrPortOpen = true;
        const FileCheckResult check = CheckFirmwareFiles(in);
        if (!check.accepted) return out;
        // The second read just before the handshake: both must agree.
        const uint8_t type = s_.m_CameraType;
        const std::string again = ReadVersion();
        out.clash = clash_;
        if (clash_ || again != first || s_.m_CameraType != type) return out;
        out.checked = true;
        ApplyFileCheck(s_, check);
        BeginDownload(s_);
        out.sent = true;
        InlineWorkerWindow window;
        DownloadThread(s_, *this, clock_, window);
        Pump();
        out.clash = clash_;
        out.status = s_.m_StatusText;
        if (const camsim::CameraRecord* r = bus_->Find(1); r && !r->images.empty())
            out.accepted = r->images.back().accepted;
        return out;
    }

    // The text a clean bus gives, and its type: what the camera is.
    std::string TrueText() const {
        SessionState clean;
        clean.m_ReadingVersion = 1;
        ReplyParser parser(clean);
        const Bytes text = camsim::VersionText(camera_);
        parser.OnDirectData(text.data(), text.size());
        return clean.m_StatusText;
    }

  private:
    void Pump() {
        uint8_t buffer[2048];
        while (const size_t n = line_->ReadAvailable(buffer, sizeof buffer)) {
            if (sc_.dvrEntry) {
                parser_.OnDvrData(buffer, static_cast<uint32_t>(n));
            } else {
                parser_.OnDirectData(buffer, n);
            }
        }
        // A collision, or an adapter heard echoing behind echo off: the session stops there.
        if (line_->TakeEchoClash()) clash_ = true;
    }

    std::string ReadVersion() {
        parser_.BeginVersionReading();
        s_.m_StatusText.clear();
        s_.m_CameraType = 0;
        s_.m_ReadingVersion = 1;
        const CommandFrame frame = BuildCommandFrame(1, cmd::kReadVersion);
        SendData(frame.data(), static_cast<uint32_t>(frame.size()));
        for (int look = 0; look < 20 && s_.m_ReadingVersion && !clash_; ++look) {
            clock_.SleepMs(100);
        }
        if (!s_.m_ReadingVersion) {
            heardNoText_ = false;
            return s_.m_StatusText;
        }
        const VersionVerdict verdict = parser_.EndVersionWait();
        heardNoText_ = verdict.reading == VersionReading::kUnreadable ||
                       verdict.reading == VersionReading::kAmbiguous;
        return verdict.reading == VersionReading::kText ? s_.m_StatusText : std::string();
    }

    std::string ReadCameraVersion() {
        std::string text = ReadVersion();
        for (int ask = 1; ask < 3 && text.empty() && heardNoText_ && !clash_; ++ask)
            text = ReadVersion();
        return text;
    }

    Scenario sc_;
    std::string folder_;
    camsim::CameraConfig camera_;
    VirtualClock clock_;
    std::unique_ptr<camsim::CameraBus> bus_;
    BusDevice* device_ = nullptr;
    std::unique_ptr<SerialLine> line_;
    SessionState s_;
    ReplyParser parser_{s_};
    bool clash_ = false;
    bool heardNoText_ = false;
};

// The images of each type, one block each, in a folder for the whole test program.
const std::string& ImageFolder() {
    static const std::string folder = [] {
        const auto dir = std::filesystem::temp_directory_path() /
                         ("kes-rough-bus-" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(dir);
        for (const char type : {'B', 'M', 'D', 'S'}) {
            Bytes image(1024);
            for (size_t i = 0; i < image.size(); ++i)
                image[i] = static_cast<uint8_t>(i * 7 + static_cast<size_t>(type));
            std::ofstream((dir / ImageName(type)).string(), std::ios::binary)
                .write(reinterpret_cast<const char*>(image.data()),
                       static_cast<std::streamsize>(image.size()));
        }
        return dir.string();
    }();
    return folder;
}

// The invariants; an empty string when the run kept them.
std::string Broken(const Scenario& sc, RoughRun& run, const Outcome& o) {
    if (!o.shown.empty() && o.shown != run.TrueText())
        return "a wrong version shown: " + o.shown + " (the camera's: " + run.TrueText() + ")";
    if (!o.shown.empty() && o.type != TypeNumber(sc.type))
        return "a wrong camera type: " + std::to_string(o.type);
    if (o.sent && sc.imageType != sc.type)
        return std::string("an image for type ") + sc.imageType + " sent to a camera of type " +
               sc.type;
    if (o.status == kUpgradeCompleteText && !o.clash && !o.accepted)
        return "a refused upgrade called complete";
    return {};
}

Scenario Draw() {
    Scenario sc;
    sc.type = *rc::gen::element('B', 'M', 'D', 'S');
    sc.form =
        *rc::gen::element(camsim::VersionForm::A, camsim::VersionForm::B, camsim::VersionForm::N);
    sc.noise = *rc::gen::inRange<uint32_t>(0, 4);
    sc.lookalike = *rc::gen::inRange<uint32_t>(0, 4);
    sc.trailing = *rc::gen::inRange<uint32_t>(0, 4);
    sc.splitMs = *rc::gen::element<uint32_t>(0, 0, 50, 150, 400);
    sc.echo = *rc::gen::arbitrary<bool>();
    sc.lateEchoMs = *rc::gen::element<uint32_t>(0, 0, 20, 120);
    sc.setting = *rc::gen::element(EchoMode::kAuto, EchoMode::kOn, EchoMode::kOff);
    sc.versionDelayMs = *rc::gen::inRange<uint32_t>(0, 600);
    sc.versionDelayMaxMs = sc.versionDelayMs + *rc::gen::inRange<uint32_t>(0, 600);
    sc.dvrEntry = *rc::gen::arbitrary<bool>();
    sc.imageType = *rc::gen::element('B', 'M', 'D', 'S', sc.type, sc.type);
    sc.refuses = *rc::gen::arbitrary<bool>();
    return sc;
}

// Mixes worth keeping as rows: what a clean bus gives, and the worst outcomes the issue met.
TEST(RoughBusProperty, RowsGiveTheTrueResultOrAClearRefusal) {
    const struct {
        const char* name;
        Scenario sc;
        bool readsVersion;
        bool completes;
    } rows[] = {
        {"clean, B, form A", {'B'}, true, true},
        {"clean, M, form B, DVR entry",
         {'M', camsim::VersionForm::B, 0, 0, 0, 0, false, 0, EchoMode::kAuto, 0, 0, true, 'M'},
         true,
         true},
        {"clean, S, form N",
         {'S', camsim::VersionForm::N, 0, 0, 0, 0, false, 0, EchoMode::kAuto, 0, 0, false, 'S'},
         true,
         true},
        {"echoing adapter, echo on",
         {'D', camsim::VersionForm::A, 0, 0, 0, 0, true, 0, EchoMode::kOn, 0, 0, false, 'D'},
         true,
         true},
        {"late echo, echo auto",
         {'B', camsim::VersionForm::A, 0, 0, 0, 0, true, 40, EchoMode::kAuto, 0, 0, false, 'B'},
         true,
         true},
        {"answer in two parts",
         {'B', camsim::VersionForm::A, 3, 0, 0, 150, false, 0, EchoMode::kAuto, 0, 0, true, 'B'},
         true,
         true},
        // Letters behind a D camera's text once made it a B: its B image was sent.
        {"trailing noise, another type's image",
         {'D', camsim::VersionForm::A, 0, 0, 3, 0, false, 0, EchoMode::kAuto, 0, 0, false, 'B'},
         true,
         false},
        // The image's own echo once acknowledged a refused image.
        {"echo off behind an echoing adapter, the camera refuses",
         {'B', camsim::VersionForm::A, 0, 0, 0, 0, true, 0, EchoMode::kOff, 0, 0, false, 'B', true},
         false,
         false},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        RoughRun run(row.sc, ImageFolder());
        const Outcome o = run.Go();
        EXPECT_EQ(Broken(row.sc, run, o), "");
        EXPECT_EQ(!o.shown.empty(), row.readsVersion) << o.shown;
        EXPECT_EQ(o.status == kUpgradeCompleteText && !o.clash, row.completes) << o.status;
    }
}

constexpr int kSeeds = 1000;

TEST(RoughBusProperty, NoMixOfImpairmentsEndsInAWrongSuccess) {
    rc::detail::TestParams params;
    params.maxSuccess = kSeeds;
    params.seed = 0x39;  // the same mixes in every run; a failure is a row below
    rc::detail::TestMetadata metadata;
    metadata.id = "RoughBusProperty";
    metadata.description = "no mix of impairments ends in a wrong success";
    int runs = 0, shown = 0, sent = 0, complete = 0, clashes = 0;
    const auto started = std::chrono::steady_clock::now();
    const auto result = rc::detail::checkProperty(
        rc::detail::toProperty([&] {
            const Scenario sc = Draw();
            RC_TAG(sc.setting == EchoMode::kOff && sc.echo ? "echo off, adapter echoes"
                                                           : "other echo");
            RoughRun run(sc, ImageFolder());
            const Outcome o = run.Go();
            ++runs;
            shown += o.shown.empty() ? 0 : 1;
            sent += o.sent ? 1 : 0;
            complete += o.status == kUpgradeCompleteText ? 1 : 0;
            clashes += o.clash ? 1 : 0;
            const std::string broken = Broken(sc, run, o);
            if (!broken.empty()) RC_FAIL(broken + " in " + ::testing::PrintToString(sc));
        }),
        metadata, params);
    std::ostringstream message;
    rc::detail::printResultMessage(result, message);
    EXPECT_TRUE(result.is<rc::detail::SuccessResult>()) << message.str();
    EXPECT_GE(runs, kSeeds);
    std::printf(
        "%d mixes in %.1f s: %d versions read, %d images sent, %d upgrades complete, %d "
        "stopped at a clash\n",
        runs, std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count(),
        shown, sent, complete, clashes);
}

}  // namespace
}  // namespace kes
