#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <numeric>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "camera/ReplyParser.h"
#include "tests/TestNames.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

std::string Hex24(const uint8_t* p) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", p[0], p[1], p[2]);
    return text;
}

// A camera on the DVR link: it follows the download protocol, labels everything it is sent
// ("H1", "H2", "H3:2", "X:0009C4", "h:004000", "block:1024", "trailer:3"; "bad frame" for a
// command frame whose checksum is wrong) with the virtual time of the send, and answers frames
// and trailers by feeding the reply parser, as the DVR's DataReceived event would: at once,
// or later in virtual time.
class ScriptedCamera : public SerialPortCtrl {
  public:
    ScriptedCamera(SessionState& s, ReplyParser& parser, VirtualClock& clock)
        : s_(s), parser_(parser), clock_(clock) {}

    // The reply to the n-th answered send (counted from 0); nullopt keeps the camera silent.
    std::function<std::optional<Bytes>(int n, const std::string& label)> script =
        [this](int, const std::string&) { return Reply(0x06); };
    // How long after the send the reply comes, in ms (0: within the send).
    std::function<uint32_t(int n, const std::string& label)> delay = [](int, const std::string&) {
        return 0u;
    };
    // SendData reports a dead link from this send on (counted from 0).
    int linkDownFrom = -1;

    std::vector<std::string> labels;
    std::vector<uint64_t> sendTimes;  // virtual time of each send
    std::vector<uint8_t> acks;        // m_AckState after each reply
    Bytes image;                      // the raw blocks as received
    Bytes trailer;

    Bytes Reply(uint8_t data, uint8_t id = 1) const {
        return {0xFF, id, data, static_cast<uint8_t>(id + data)};
    }

    int16_t SendData(const uint8_t* data, uint32_t length) override {
        sendTimes.push_back(clock_.NowMs());
        if (linkDownFrom >= 0 && sends_++ >= linkDownFrom) {
            labels.push_back("link down");
            return -1;
        }
        const std::string label = Label(data, length);
        labels.push_back(label);
        if (label.rfind("block", 0) == 0 || label == "bad frame") return 0;
        const int n = answered_++;
        if (auto reply = script(n, label)) {
            if (const uint32_t ms = delay(n, label); ms != 0) {
                clock_.At(clock_.NowMs() + ms, [this, r = *reply] { Deliver(r); });
            } else {
                Deliver(*reply);
            }
        }
        return 0;
    }

    void Login(const std::string&, uint16_t, const std::string&, const std::string&) override {}
    void Logout() override {}
    void OpenSerialPort(const SerialSettings&) override {}
    void CloseSerialPort() override {}
    void SetEventSink(DvrEvents*) override {}

  private:
    void Deliver(const Bytes& reply) {
        parser_.OnDvrData(reply.data(), static_cast<uint32_t>(reply.size()));
        acks.push_back(s_.m_AckState);
    }

    std::string Label(const uint8_t* d, uint32_t n) {
        // An address frame sent again (the camera did not answer in time) comes before any
        // byte of the image.
        const bool addressAgain =
            rawLeft_ == length_ && n == 7 && d[0] == 0xFF && d[2] == 0x68 && lastWasAddress_;
        lastWasAddress_ = false;
        if (rawLeft_ > 0 && !addressAgain) {
            rawLeft_ -= std::min(rawLeft_, n);
            image.insert(image.end(), d, d + n);
            return "block:" + std::to_string(n);
        }
        if (n == 7 && d[0] == 0xFF) {
            if (d[6] != static_cast<uint8_t>(d[1] + d[2] + d[3] + d[4] + d[5])) return "bad frame";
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
                    lastWasAddress_ = true;
                    return "h:" + Hex24(d + 3);
            }
        }
        trailer.assign(d, d + n);
        return "trailer:" + std::to_string(n);
    }

    SessionState& s_;
    ReplyParser& parser_;
    VirtualClock& clock_;
    int sends_ = 0;
    int answered_ = 0;
    uint32_t length_ = 0;
    uint32_t rawLeft_ = 0;
    bool lastWasAddress_ = false;
};

// The window: runs everything inline and records what the worker asked of it.
class RecordingWindow : public WorkerWindow {
  public:
    explicit RecordingWindow(SessionState& s, Clock* clock = nullptr) : clock_(clock), s_(s) {}
    void UpdateControls(bool save) override {
        if (save) return;
        shownStatus.push_back(s_.m_StatusText);
        shownIndex.push_back(s_.m_FileIndexText);
    }
    void RunOnUi(const std::function<void()>& fn) override { fn(); }
    void EnableControl(int id, bool enable) override {
        if (enable) enabled.push_back(id);
        if (enable) downloadingWhenEnabled.push_back(s_.m_Downloading);
    }
    void SetProgress(int) override {}  // a download reports through ReportProgress
    void ReportProgress(int percent, uint64_t msLeft) override {
        reports.push_back({clock_ ? clock_->NowMs() : 0, percent, msLeft});
    }
    void ShowMessage(const std::string& text) override {
        messages.push_back(text);
        shownStatus.push_back("(message)");
    }

    std::vector<std::string> shownStatus;  // the status line at each refresh
    std::vector<std::string> shownIndex;   // the file counter at each refresh
    std::vector<int> enabled;
    std::vector<uint8_t> downloadingWhenEnabled;  // m_Downloading as each control came back
    struct Report {
        uint64_t atMs;
        int percent;
        uint64_t msLeft;
        bool operator==(const Report&) const = default;
    };
    std::vector<Report> reports;  // the download's progress, with the time of each report
    std::vector<std::string> messages;

  private:
    Clock* clock_;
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
        // A new folder of its own, made with std::filesystem alone: the suite runs on Windows.
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto folder = std::filesystem::temp_directory_path() /
                                ("kes-download-" + std::to_string(random()));
            if (std::filesystem::create_directory(folder)) dir_ = folder;
        }
        if (dir_.empty()) ADD_FAILURE() << "no temporary folder";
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
        EXPECT_EQ(window.downloadingWhenEnabled, (std::vector<uint8_t>{0, 0, 0, 0}))
            << "a control came back while the download was still flagged";
        EXPECT_EQ(s.m_Downloading, 0);
        EXPECT_EQ(s.m_BlindMode, 0);
        EXPECT_EQ(s.m_FileIndexText, "0");
    }

    std::filesystem::path dir_;
    SessionState s;
    ReplyParser parser{s};
    VirtualClock clock;
    ScriptedCamera camera{s, parser, clock};
    RecordingWindow window{s, &clock};
};

TEST_F(Download, CameraAnsweringEveryStep) {
    Run();
    EXPECT_EQ(
        camera.labels,
        Cat({kHandshake,
             {"X:0009C4", "h:004000", "block:1024", "block:1024", "block:452", "trailer:3"}}));
    EXPECT_EQ(camera.acks, (Bytes{16, 32, 48, 64, 80, 96}));
    // Each step is answered before any poll: only the fixed pauses remain.
    // The camera's restart (3 s, in seconds so that the progress moves) and a second per block.
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(6, 1000));
    EXPECT_EQ(camera.image, Pattern(2500, 7));
    EXPECT_EQ(camera.trailer, (Bytes{Sum(Pattern(2500, 7)), 0x11, 0x00}));
    EXPECT_EQ(window.shownStatus, (std::vector<std::string>{"Ready", "Firmware upgrade in progress",
                                                            "Firmware upgrade is complete!"}));
    EXPECT_EQ(window.shownIndex, (std::vector<std::string>{"1", "1", "1"}));
    EXPECT_EQ(s.m_AckState, 0);
    ExpectEnding();
}

// The progress runs over the whole download, the camera's restart before the first block
// included, and agrees with the time left: 100 % only once the camera has taken the image.
TEST_F(Download, ProgressCountsThePauseBeforeTheFirstBlock) {
    Run();
    using R = RecordingWindow::Report;
    // 2500 bytes: 3 s of restart, then three blocks of a second each; 6 s in all.
    EXPECT_EQ(window.reports, (std::vector<R>{
                                  {0, 0, 6000},      // before the pause
                                  {1000, 16, 5000},  // during it
                                  {2000, 33, 4000},
                                  {3000, 50, 3000},  // the first block goes out
                                  {4000, 66, 2000},
                                  {5000, 83, 1000},  // the last block goes out
                                  {6000, 99, 0},     // its second is over, the trailer waits
                                  {6000, 100, 0},    // the camera took the image
                              }));
    ASSERT_EQ(camera.sendTimes.size(), 9u);  // three handshakes, two headers, three blocks, trailer
    EXPECT_EQ(camera.sendTimes[5], 3000u);   // first block
    EXPECT_EQ(camera.sendTimes[7], 5000u);   // last block
}

TEST_F(Download, SilentCamera) {
    camera.script = [](int, const std::string&) { return std::nullopt; };
    Run();
    EXPECT_EQ(camera.labels, (Labels{"H1", "H1", "H1"}));
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(90, 50));
    // The bar stays where the failure left it, short of 100 %.
    EXPECT_EQ(window.reports, (std::vector<RecordingWindow::Report>{{0, 0, 6000}}));
    EXPECT_EQ(window.messages,
              (std::vector<std::string>{"Camera is not response\nPlease check RS485ID"}));
    // The message comes first; the status line shows the failure afterwards.
    EXPECT_EQ(window.shownStatus, (std::vector<std::string>{"(message)", kFailed}));
    ExpectEnding();
}

TEST_F(Download, ALateAnswerOfTheLastDownloadPassesNoStep) {
    // The last download's camera answered after its count was reset, mid-frame even.
    s.m_AckState = 16;
    s.m_ReplyState = 3;
    camera.script = [](int, const std::string&) { return std::nullopt; };
    Run();
    EXPECT_EQ(camera.labels, (Labels{"H1", "H1", "H1"}));
    EXPECT_EQ(window.messages,
              (std::vector<std::string>{"Camera is not response\nPlease check RS485ID"}));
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

TEST_F(Download, LoaderOnly) {
    s.m_UseFirmware = 0;
    s.m_UseLoader = 1;
    Run();
    EXPECT_EQ(camera.labels,
              (Labels{"H1", "H2", "H3:1", "X:00012C", "h:02C000", "block:300", "trailer:3"}));
    EXPECT_EQ(camera.image, Pattern(300, 3));
    for (const auto& index : window.shownIndex) EXPECT_EQ(index, "1");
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
    // Every pause in seconds, so that the progress moves through the long ones.
    EXPECT_EQ(clock.Sleeps(), std::vector<uint32_t>(7 + 1 + 1 +              // handshake
                                                        1 + 7 + 1 + 1 + 3 +  // firmware
                                                        1 + 7 + 1 + 3,       // loader
                                                    1000));
    // Without answers the pauses are the whole time: at every report the time left and the
    // time gone make the estimate.
    const uint64_t planned = ExpectedDownloadMs({1500, 300}, true);
    ASSERT_FALSE(window.reports.empty());
    for (const auto& r : window.reports) EXPECT_EQ(r.atMs + r.msLeft, planned) << r.atMs;
    EXPECT_EQ(window.reports.back(), (RecordingWindow::Report{planned, 100, 0}));
    EXPECT_EQ(window.shownStatus,
              (std::vector<std::string>{
                  "Ready", "Firmware upgrade in progress", "Firmware transfer is complete!",
                  "Firmware upgrade in progress", "Firmware upgrade is complete!"}));
    ExpectEnding();
}

TEST_F(Download, ReportsWhereTheLinkWasLost) {
    camera.linkDownFrom = 7;  // after the second block
    BeginDownload(s);
    const DownloadReport lost = DownloadThread(s, camera, clock, window);
    EXPECT_TRUE(lost.linkLost);
    EXPECT_EQ(lost.blocksSent, 2u);
    EXPECT_EQ(lost.blocks, 3u);

    // The window closing is no loss of the link.
    camera.linkDownFrom = -1;
    clock.At(clock.NowMs() + 3500, [this] { s.m_ShuttingDown = true; });
    BeginDownload(s);
    EXPECT_FALSE(DownloadThread(s, camera, clock, window).linkLost);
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

using test::TestName;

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
    // {fw} and {ld} stand for the chosen paths.
    std::string status = GetParam().status;
    for (const auto& [mark, path] : {std::pair{"{fw}", s.m_FirmwarePath}, {"{ld}", s.m_LoaderPath}})
        if (const auto at = status.find(mark); at != std::string::npos) status.replace(at, 4, path);
    EXPECT_EQ(s.m_StatusText, status);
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
    // Images that cannot be read end the download before the first frame.
    {"file missing, loader not sent",
     [](auto&, auto&, auto& s, auto&) {
         s.m_UseLoader = 1;
         s.m_FirmwarePath = "/nonexistent/fw.bin";
     },
     {},
     "Can't Open the File '{fw}'"},
    {"loader missing, firmware not sent",
     [](auto&, auto&, auto& s, auto&) {
         s.m_UseLoader = 1;
         s.m_LoaderPath = "/nonexistent/ld.bit";
     },
     {},
     "Can't Open the File '{ld}'"},
    {"empty file",
     [](auto& t, auto&, auto& s, auto&) { s.m_FirmwarePath = t.WriteFile("empty.bin", {}); },
     {},
     "Can't Open the File '{fw}'"},
    {"a folder",
     [](auto& t, auto&, auto& s, auto&) { s.m_FirmwarePath = t.dir_.string(); },
     {},
     "Can't Open the File '{fw}'"},
    {"a pipe, which would hold the reads",
     [](auto& t, auto&, auto& s, auto&) {
         s.m_FirmwarePath = (t.dir_ / "pipe.bin").string();
         ASSERT_EQ(::mkfifo(s.m_FirmwarePath.c_str(), 0600), 0);
     },
     {},
     "Can't Open the File '{fw}'"},
    {"image too large for the header",
     [](auto& t, auto&, auto& s, auto&) {
         s.m_FirmwarePath = t.WriteFile("big.bin", {});
         std::filesystem::resize_file(s.m_FirmwarePath, kMaxImageSize);
     },
     {},
     "Can't Open the File '{fw}'"},
};

INSTANTIATE_TEST_SUITE_P(Cases, DownloadFailure, ::testing::ValuesIn(kFailures),
                         [](const auto& info) { return TestName(info.param.name); });

// Everything a camera answering at once is sent, in order, for the 2500-byte firmware file.
const Labels kAllSent = Cat({kHandshake, kHeaders, kBlocks, {"trailer:3"}});

// One acknowledged step: the count it waits to move away from, the poll step, the number of
// polls and the attempts.
struct StepCase {
    const char* label;  // the step's frame as the camera labels it
    uint8_t v;
    uint32_t t;
    uint32_t n;
    int attempts;
    std::vector<uint32_t> pausesBefore;  // fixed pauses of the download before the step
};

const StepCase kSteps[] = {
    {"H1", 0x00, 50, 30, 3, {}},
    {"H2", 0x10, 100, 20, 3, {1000, 1000, 1000}},
    {"H3:1", 0x20, 100, 20, 3, {1000, 1000, 1000}},
    {"X:0009C4", 0x30, 100, 20, 3, {1000, 1000, 1000}},
    {"h:004000", 0x40, 300, 30, 3, {1000, 1000, 1000}},
    {"trailer:3", 0x50, 1000, 70, 1, std::vector<uint32_t>(6, 1000)},
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.label; }

size_t IndexOf(const Labels& labels, const std::string& label) {
    return static_cast<size_t>(std::find(labels.begin(), labels.end(), label) - labels.begin());
}

class DownloadSilentStep : public Download, public ::testing::WithParamInterface<StepCase> {};

// The camera answers every frame at once but falls silent at one step: that frame is sent
// `attempts` times, each followed by n polls of t ms, with the count at v all the while; then
// the download fails and sends nothing more.
TEST_P(DownloadSilentStep, ResendsAndPollsAsPrescribedThenFails) {
    const StepCase& c = GetParam();
    std::vector<uint8_t> countAtSend;
    camera.script = [&](int, const std::string& label) -> std::optional<Bytes> {
        if (label != c.label) return camera.Reply(0x06);
        countAtSend.push_back(s.m_AckState);
        return std::nullopt;
    };
    Run();
    const size_t at = IndexOf(kAllSent, c.label);
    Labels expected(kAllSent.begin(), kAllSent.begin() + static_cast<std::ptrdiff_t>(at));
    expected.insert(expected.end(), static_cast<size_t>(c.attempts), c.label);
    EXPECT_EQ(camera.labels, expected);
    EXPECT_EQ(countAtSend, std::vector<uint8_t>(static_cast<size_t>(c.attempts), c.v));
    std::vector<uint32_t> sleeps = c.pausesBefore;
    sleeps.insert(sleeps.end(), static_cast<size_t>(c.attempts) * c.n, c.t);
    EXPECT_EQ(clock.Sleeps(), sleeps);
    // Each resend follows the previous attempt's last poll.
    for (size_t i = at + 1; i < camera.sendTimes.size(); ++i) {
        EXPECT_EQ(camera.sendTimes[i] - camera.sendTimes[i - 1], uint64_t{c.n} * c.t);
    }
    EXPECT_EQ(s.m_StatusText, kFailed);
    EXPECT_EQ(s.m_AckState, 0);
    ExpectEnding();
}

INSTANTIATE_TEST_SUITE_P(Steps, DownloadSilentStep, ::testing::ValuesIn(kSteps),
                         [](const auto& info) { return TestName(info.param.label); });

struct LateCase {
    const char* name;
    const char* label;  // the step answered late
    int answeredSend;   // which of its sends the camera answers (0: the first)
    uint32_t delayMs;   // after that send
    uint32_t polls;     // poll steps the answered attempt began
    uint32_t t;
    uint32_t pauseAfter = 0;  // fixed pause between the step's end and the next send
};

void PrintTo(const LateCase& c, std::ostream* os) { *os << c.name; }

const LateCase kLateAnswers[] = {
    {"handshake 1 in its last poll", "H1", 0, 1490, 30, 50, 3000},
    {"handshake 2 in its last poll", "H2", 0, 1950, 20, 100},
    {"handshake 3 mid poll", "H3:1", 0, 1234, 13, 100},
    {"header in its last poll", "X:0009C4", 0, 1999, 20, 100},
    {"address in its last poll", "h:004000", 0, 8950, 30, 300},
    {"address mid poll", "h:004000", 0, 450, 2, 300},
    {"address answered on the second send", "h:004000", 1, 100, 1, 300},
    {"header answered on the third send", "X:0009C4", 2, 1500, 15, 100},
    {"trailer after 69.5 s", "trailer:3", 0, 69'500, 70, 1000},
    {"trailer after 7.5 s", "trailer:3", 0, 7'500, 8, 1000},
};

class DownloadLateAnswer : public Download, public ::testing::WithParamInterface<LateCase> {};

// The camera answers one step late, in the middle of a poll step: the step ends at that moment
// (the next send follows the answer without delay), and the download completes.
TEST_P(DownloadLateAnswer, StepEndsWhenTheAnswerComes) {
    const LateCase& c = GetParam();
    int sendsOfStep = 0;
    camera.script = [&](int, const std::string& label) -> std::optional<Bytes> {
        if (label == c.label && sendsOfStep++ != c.answeredSend) return std::nullopt;
        return camera.Reply(0x06);
    };
    camera.delay = [&](int, const std::string& label) { return label == c.label ? c.delayMs : 0; };
    Run();
    const size_t at = IndexOf(kAllSent, c.label);
    Labels expected = kAllSent;
    expected.insert(expected.begin() + static_cast<std::ptrdiff_t>(at),
                    static_cast<size_t>(c.answeredSend), c.label);
    ASSERT_EQ(camera.labels, expected);
    EXPECT_EQ(camera.acks, (Bytes{16, 32, 48, 64, 80, 96}));
    const size_t answered = at + static_cast<size_t>(c.answeredSend);
    // The step ends at the answer: the next send, or for the trailer the end of the download.
    const uint64_t next =
        answered + 1 < camera.sendTimes.size() ? camera.sendTimes[answered + 1] : clock.NowMs();
    EXPECT_EQ(next - camera.sendTimes[answered], c.delayMs + c.pauseAfter);
    // The answered attempt's polls, all of the full step length; none after the answer.
    const std::vector<uint32_t> sleeps = clock.Sleeps();
    const auto polls = static_cast<uint32_t>(std::count(sleeps.begin(), sleeps.end(), c.t));
    // The restart pause's seconds and the block pauses are 1000 ms too.
    const uint32_t fixed = c.t == 1000 ? 6 : 0;
    uint32_t earlierPolls = 0;
    if (c.answeredSend > 0) {
        const auto step = *std::find_if(std::begin(kSteps), std::end(kSteps),
                                        [&](const StepCase& s) { return s.label == c.label; });
        earlierPolls = static_cast<uint32_t>(c.answeredSend) * step.n;
    }
    EXPECT_EQ(polls, fixed + earlierPolls + c.polls);
    EXPECT_EQ(s.m_StatusText, "Firmware upgrade is complete!");
    ExpectEnding();
}

INSTANTIATE_TEST_SUITE_P(Steps, DownloadLateAnswer, ::testing::ValuesIn(kLateAnswers),
                         [](const auto& info) { return TestName(info.param.name); });

}  // namespace
}  // namespace kes
