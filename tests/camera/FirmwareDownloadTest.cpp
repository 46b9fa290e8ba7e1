#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "camera/ReplyParser.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex24(const uint8_t* p) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", p[0], p[1], p[2]);
    return text;
}

// A camera on the DVR link: it follows the download protocol, labels everything it is sent
// ("H1", "H2", "H3:2", "X:0009C4", "h:004000", "block:1024", "trailer:3") and answers frames
// and trailers at once by feeding the reply parser, as the DVR's DataReceived event would.
class ScriptedCamera : public SerialPortCtrl {
  public:
    ScriptedCamera(SessionState& s, ReplyParser& parser) : s_(s), parser_(parser) {}

    // The reply to the n-th answered send (counted from 0); nullopt keeps the camera silent.
    std::function<std::optional<Bytes>(int n, const std::string& label)> script =
        [this](int, const std::string&) { return Reply(0x06); };
    // SendData reports a dead link from this send on (counted from 0).
    int linkDownFrom = -1;

    std::vector<std::string> labels;
    std::vector<uint8_t> acks;  // m_AckState after each reply
    Bytes image;                // the raw blocks as received
    Bytes trailer;

    Bytes Reply(uint8_t data, uint8_t id = 1) const {
        return {0xFF, id, data, static_cast<uint8_t>(id + data)};
    }

    int16_t SendData(const uint8_t* data, uint32_t length) override {
        if (linkDownFrom >= 0 && sends_++ >= linkDownFrom) {
            labels.push_back("link down");
            return -1;
        }
        const std::string label = Label(data, length);
        labels.push_back(label);
        if (label.rfind("block", 0) == 0) return 0;
        if (auto reply = script(answered_++, label)) {
            parser_.OnDvrData(reply->data(), static_cast<uint32_t>(reply->size()));
            acks.push_back(s_.m_AckState);
        }
        return 0;
    }

    void Login(const std::string&, uint16_t, const std::string&, const std::string&) override {}
    void Logout() override {}
    void OpenSerialPort(const SerialSettings&) override {}
    void CloseSerialPort() override {}
    void SetEventSink(DvrEvents*) override {}

  private:
    std::string Label(const uint8_t* d, uint32_t n) {
        if (rawLeft_ > 0) {
            rawLeft_ -= std::min(rawLeft_, n);
            image.insert(image.end(), d, d + n);
            return "block:" + std::to_string(n);
        }
        if (n == 7 && d[0] == 0xFF) {
            switch (d[2]) {
                case 0x90:
                    return d[3] == 0x10 ? "H1" : d[3] == 0x30 ? "H2" : "?";
                case 0x48:
                    return "H3:" + std::to_string(d[3]);
                case 0x58:
                    length_ = uint32_t{d[3]} << 16 | uint32_t{d[4]} << 8 | d[5];
                    return "X:" + Hex24(d + 3);
                case 0x68:
                    rawLeft_ = length_;
                    return "h:" + Hex24(d + 3);
            }
        }
        trailer.assign(d, d + n);
        return "trailer:" + std::to_string(n);
    }

    SessionState& s_;
    ReplyParser& parser_;
    int sends_ = 0;
    int answered_ = 0;
    uint32_t length_ = 0;
    uint32_t rawLeft_ = 0;
};

// The window: runs everything inline and records what the worker asked of it.
class RecordingWindow : public WorkerWindow {
  public:
    explicit RecordingWindow(SessionState& s) : s_(s) {}
    void UpdateControls(bool save) override {
        if (save) return;
        shownStatus.push_back(s_.m_StatusText);
        shownIndex.push_back(s_.m_FileIndexText);
    }
    void RunOnUi(const std::function<void()>& fn) override { fn(); }
    void EnableControl(int id, bool enable) override {
        if (enable) enabled.push_back(id);
    }
    void SetProgress(int percent) override { progress.push_back(percent); }
    void ShowMessage(const std::string& text) override {
        messages.push_back(text);
        shownStatus.push_back("(message)");
    }

    std::vector<std::string> shownStatus;  // the status line at each refresh
    std::vector<std::string> shownIndex;   // the file counter at each refresh
    std::vector<int> enabled;
    std::vector<int> progress;
    std::vector<std::string> messages;

  private:
    SessionState& s_;
};

using Labels = std::vector<std::string>;

Labels Cat(std::initializer_list<Labels> parts) {
    Labels out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Labels kHandshake = {"H1", "H2", "H3:1"};
const std::string kFailed = "Fail to firmware upgrading!";

class Download : public ::testing::Test {
  public:
    Download() {
        std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        std::replace(name.begin(), name.end(), '/', '_');
        dir_ = std::filesystem::path(::testing::TempDir()) / ("kes_download_" + name);
        std::filesystem::create_directories(dir_);
        s.m_Rs485Id = 1;
        s.m_CameraType = 2;
        s.g_ModelCode[0] = 0x11;
        s.m_UseFirmware = 1;
        s.m_FirmwarePath = WriteFile("fw.bin", Pattern(2500, 7));
        s.m_LoaderPath = WriteFile("ld.bit", Pattern(300, 3));
    }
    ~Download() override { std::filesystem::remove_all(dir_); }

    static Bytes Pattern(size_t n, uint8_t seed) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * seed + i / 256);
        return b;
    }
    std::string WriteFile(const std::string& name, const Bytes& content) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(content.data()),
                   static_cast<std::streamsize>(content.size()));
        return path;
    }
    static uint8_t Sum(const Bytes& b) {
        return static_cast<uint8_t>(std::accumulate(b.begin(), b.end(), 0u));
    }

    void Run() {
        BeginDownload(s);
        DownloadThread(s, camera, clock, window);
    }

    // Every download ends the same way, whatever happened.
    void ExpectEnding() {
        EXPECT_EQ(window.enabled, (std::vector<int>{1016, 1017, 1001, 1008}));
        EXPECT_EQ(s.m_Downloading, 0);
        EXPECT_EQ(s.m_BlindMode, 0);
        EXPECT_EQ(s.m_FileIndexText, "0");
    }

    std::filesystem::path dir_;
    SessionState s;
    ReplyParser parser{s};
    ScriptedCamera camera{s, parser};
    VirtualClock clock;
    RecordingWindow window{s};
};

TEST_F(Download, CameraAnsweringEveryStep) {
    Run();
    EXPECT_EQ(
        camera.labels,
        Cat({kHandshake,
             {"X:0009C4", "h:004000", "block:1024", "block:1024", "block:452", "trailer:3"}}));
    EXPECT_EQ(camera.acks, (Bytes{16, 32, 48, 64, 80, 96}));
    // Each step is answered before any poll: only the fixed pauses remain.
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint32_t>{3000, 1000, 1000, 1000}));
    EXPECT_EQ(window.progress, (std::vector<int>{40, 81, 100}));
    EXPECT_EQ(camera.image, Pattern(2500, 7));
    EXPECT_EQ(camera.trailer, (Bytes{Sum(Pattern(2500, 7)), 0x11, 0x00}));
    EXPECT_EQ(window.shownStatus, (std::vector<std::string>{"Ready", "Firmware upgrade in progress",
                                                            "Firmware upgrade is complete!"}));
    EXPECT_EQ(window.shownIndex, (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(s.m_AckState, 0);
    ExpectEnding();
}

TEST_F(Download, SilentCamera) {
    camera.script = [](int, const std::string&) { return std::nullopt; };
    Run();
    EXPECT_EQ(camera.labels, (Labels{"H1", "H1", "H1"}));
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(90, 50));
    EXPECT_EQ(window.messages,
              (std::vector<std::string>{"Camera is not response\nPlease check RS485ID"}));
    // The message comes first; the status line shows the failure afterwards.
    EXPECT_EQ(window.shownStatus, (std::vector<std::string>{"(message)", kFailed}));
    ExpectEnding();
}

TEST_F(Download, LostConnectionEndsTheWaitForTheFinalAnswer) {
    // The camera falls silent after the address; the DVR connection goes while the trailer's
    // answer is awaited: the download fails then, not after the full 70 s.
    camera.script = [this](int n, const std::string&) {
        return n < 5 ? std::optional(camera.Reply(0x06)) : std::nullopt;
    };
    clock.At(10'000, [this] { s.m_DvrStatus = dvrstatus::kDisconnected; });
    Run();
    EXPECT_EQ(s.m_StatusText, kFailed);
    EXPECT_LE(clock.NowMs(), 11'000u);
    ExpectEnding();
}

TEST_F(Download, FirmwareAndLoader) {
    s.m_UseLoader = 1;
    s.m_LoaderUpgrade = 1;
    s.m_CameraType = 1;  // one-byte trailer, whatever the model code
    Run();
    EXPECT_EQ(camera.labels, Cat({{"H1", "H2", "H3:2", "X:0009C4", "h:000000", "block:1024",
                                   "block:1024", "block:452", "trailer:1"},
                                  {"X:00012C", "h:02C000", "block:300", "trailer:1"}}));
    // The loader's header is answered from where the handshake left the count.
    EXPECT_EQ(camera.acks, (Bytes{16, 32, 48, 64, 80, 96, 64, 80, 96}));
    EXPECT_EQ(camera.trailer, (Bytes{Sum(Pattern(300, 3))}));
    EXPECT_EQ(window.shownIndex, (std::vector<std::string>{"1", "1", "2", "2", "2"}));
    EXPECT_EQ(window.shownStatus.back(), "Firmware upgrade is complete!");
    ExpectEnding();
}

TEST_F(Download, BlindMode) {
    camera.script = [](int, const std::string&) { return std::nullopt; };
    s.m_UseLoader = 1;
    s.m_BlindMode = 1;
    s.m_FirmwarePath = WriteFile("fw.bin", Pattern(1500, 7));
    Run();
    EXPECT_EQ(camera.labels, Cat({{"H1", "H2", "H3:2"},
                                  {"X:0005DC", "h:004000", "block:1024", "block:476", "trailer:3"},
                                  {"X:00012C", "h:02C000", "block:300", "trailer:3"}}));
    EXPECT_EQ(clock.Sleeps(), (std::vector<uint32_t>{7000, 1000, 1000,              // handshake
                                                     1000, 7000, 1000, 1000, 3000,  // firmware
                                                     1000, 7000, 1000, 3000}));     // loader
    EXPECT_EQ(window.shownStatus,
              (std::vector<std::string>{
                  "Ready", "Firmware upgrade in progress", "Firmware transfer is complete!",
                  "Firmware upgrade in progress", "Firmware upgrade is complete!"}));
    ExpectEnding();
}

TEST_F(Download, EmptyFile) {
    s.m_FirmwarePath = WriteFile("fw.bin", {});
    Run();
    EXPECT_EQ(camera.labels, Cat({kHandshake, {"X:000000", "h:004000", "trailer:3"}}));
    EXPECT_EQ(camera.trailer, (Bytes{0x00, 0x11, 0x00}));
    EXPECT_TRUE(window.progress.empty());
    EXPECT_EQ(window.shownStatus.back(), "Firmware upgrade is complete!");
}

TEST_F(Download, SendsTheImageAsItWasWhenItsTransferStarted) {
    const Bytes original = Pattern(2500, 7);
    clock.At(3500, [&] { WriteFile("fw.bin", Pattern(4000, 9)); });
    Run();
    EXPECT_EQ(camera.image, original);
    EXPECT_EQ(camera.trailer[0], Sum(original));
    EXPECT_EQ(window.shownStatus.back(), "Firmware upgrade is complete!");
}

TEST_F(Download, AnswerFromAnotherCameraIsNoAcknowledgement) {
    // Handshake 2 is first answered by camera 2: it is sent again and then answered.
    camera.script = [&](int n, const std::string&) { return camera.Reply(0x06, n == 1 ? 2 : 1); };
    Run();
    EXPECT_EQ(camera.labels[1], "H2");
    EXPECT_EQ(camera.labels[2], "H2");
    EXPECT_EQ(window.shownStatus.back(), "Firmware upgrade is complete!");
}

struct FailureCase {
    const char* name;
    std::function<void(Download&, ScriptedCamera&, SessionState&, VirtualClock&)> setup;
    Labels sent;
    std::string status;
    std::vector<std::string> messages = {};
};

void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class DownloadFailure : public Download, public ::testing::WithParamInterface<FailureCase> {};

TEST_P(DownloadFailure, EndsWithNothingSentAfterIt) {
    GetParam().setup(*this, camera, s, clock);
    Run();
    EXPECT_EQ(camera.labels, GetParam().sent);
    EXPECT_EQ(s.m_StatusText, GetParam().status);
    EXPECT_EQ(window.messages, GetParam().messages);
    EXPECT_EQ(s.m_AckState, 0);
    ExpectEnding();
}

const Labels kBlocks = {"block:1024", "block:1024", "block:452"};
const Labels kHeaders = {"X:0009C4", "h:004000"};

const FailureCase kFailures[] = {
    {"no camera chosen",
     [](auto&, auto&, auto& s, auto&) { s.m_Rs485Id = 0; },
     {},
     "Ready",
     {"Please select a 485ID"}},
    {"refusal at the header",
     [](auto&, auto& cam, auto&, auto&) {
         cam.script = [&cam](int, const std::string& label) {
             return cam.Reply(label[0] == 'X' ? 0x44 : 0x06);
         };
     },
     Cat({kHandshake, {"X:0009C4", "X:0009C4", "X:0009C4"}}), kFailed},
    {"camera stops after the address",
     [](auto&, auto& cam, auto&, auto&) {
         cam.script = [&cam](int n, const std::string&) {
             return n < 5 ? std::optional(cam.Reply(0x06)) : std::nullopt;
         };
     },
     Cat({kHandshake, kHeaders, kBlocks, {"trailer:3"}}), kFailed},
    {"another camera answers the trailer",
     [](auto&, auto& cam, auto&, auto&) {
         cam.script = [&cam](int, const std::string& label) {
             return cam.Reply(0x06, label[0] == 't' ? 2 : 1);
         };
     },
     Cat({kHandshake, kHeaders, kBlocks, {"trailer:3"}}), kFailed},
    {"silent at handshake 3",
     [](auto&, auto& cam, auto&, auto&) {
         cam.script = [&cam](int n, const std::string&) {
             return n < 2 ? std::optional(cam.Reply(0x06)) : std::nullopt;
         };
     },
     {"H1", "H2", "H3:1", "H3:1", "H3:1"},
     kFailed},
    {"link down during the blocks", [](auto&, auto& cam, auto&, auto&) { cam.linkDownFrom = 6; },
     Cat({kHandshake, kHeaders, {"block:1024", "link down"}}), kFailed},
    {"link down at the first frame",
     [](auto&, auto& cam, auto&, auto&) { cam.linkDownFrom = 0; },
     {"link down"},
     kFailed},
    {"window closing during the blocks",
     [](auto&, auto&, auto& s, auto& clock) { clock.At(3500, [&s] { s.m_ShuttingDown = true; }); },
     Cat({kHandshake, kHeaders, {"block:1024"}}), kFailed},
    {"file missing, loader not sent",
     [](auto&, auto&, auto& s, auto&) {
         s.m_UseLoader = 1;
         s.m_FirmwarePath = "/nonexistent/fw.bin";
     },
     {"H1", "H2", "H3:2"},
     "Can't Open the File '/nonexistent/fw.bin'"},
    {"read error", [](auto& t, auto&, auto& s, auto&) { s.m_FirmwarePath = t.dir_.string(); },
     kHandshake, kFailed},
    {"image too large for the header",
     [](auto& t, auto&, auto& s, auto&) {
         s.m_FirmwarePath = t.WriteFile("big.bin", {});
         std::filesystem::resize_file(s.m_FirmwarePath, kMaxImageSize);
     },
     kHandshake, kFailed},
};

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) {
                             std::string name = info.param.name;
                             for (char& c : name) {
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             }
                             return name;
                         });

}  // namespace
}  // namespace kes
