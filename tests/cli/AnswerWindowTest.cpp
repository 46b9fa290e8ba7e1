// kestrune-cli's waits for the version text over the DVR link, in virtual time: the camera
// session with its event loop, against a DVR control whose bus is the simulated cameras
// (kestrune-camsim's bus) answering late on the virtual clock. Each window with the text just
// inside it (the camera is found, or answers) and just outside it (it is not, and a late text
// is not taken for another camera's). A window shortened below what the protocol gives the
// camera fails the inside rows.

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "camsim/CameraBus.h"
#include "camsim/CameraDescription.h"
#include "cli/CliSession.h"
#include "cli/CliWindow.h"
#include "cli/EventLoop.h"
#include "core/Clock.h"
#include "tests/TestNames.h"

namespace kes::cli {
namespace {

using Bytes = std::vector<uint8_t>;

// The DVR as the session sees it: login and port answered at once, frames onto the simulated
// bus at the virtual clock's time, each answer an event on the loop once its delay has passed
// in virtual time. Events are delivered with Invoke, so that the worker, whose sleeps take no
// real time, always finds them taken when it looks.
class VirtualDvr final : public SerialPortCtrl {
  public:
    VirtualDvr(EventLoop& loop, VirtualClock& clock, std::vector<camsim::CameraConfig> cameras)
        : loop_(loop), clock_(clock), bus_(std::move(cameras)) {
        bus_.SetClock([this] { return clock_.NowMs(); });
        bus_.SetTransmit([this](const uint8_t* d, size_t n) { Arrive(Bytes(d, d + n)); });
        bus_.SetLateTransmit([this](const uint8_t* d, size_t n, uint32_t ms) {
            clock_.At(clock_.NowMs() + ms, [this, b = Bytes(d, d + n)] { Arrive(b); });
        });
    }

    int16_t SendData(const uint8_t* data, uint32_t length) override {
        if (!portOpen_) return -1;
        bus_.Receive(data, length);
        return 0;
    }
    void Login(const std::string&, uint16_t, const std::string&, const std::string&) override {
        Status(dvrstatus::kLoginCompleted);
    }
    void Logout() override { Status(dvrstatus::kDisconnected); }
    void OpenSerialPort(const SerialSettings&) override {
        portOpen_ = true;
        Status(dvrstatus::kSerialPortOpened);
    }
    void CloseSerialPort() override {
        portOpen_ = false;
        Status(dvrstatus::kSerialPortClosed);
    }
    void SetEventSink(DvrEvents* sink) override { sink_ = sink; }

  private:
    void Status(int32_t code) {
        loop_.Invoke([&] {
            if (sink_) sink_->StatusChanged(code);
        });
    }
    // Bytes that come while the port is closed reach no one, as on the DVR.
    void Arrive(const Bytes& bytes) {
        if (!portOpen_) return;
        loop_.Invoke([&] {
            if (sink_) sink_->DataReceived(bytes.data(), uint32_t(bytes.size()));
        });
    }

    EventLoop& loop_;
    VirtualClock& clock_;
    camsim::CameraBus bus_;
    DvrEvents* sink_ = nullptr;
    bool portOpen_ = false;
};

struct WindowRow {
    const char* name;
    std::vector<const char*> cameras;  // descriptions of the bus's cameras
    const char* dvrPort;
    enum class Run { kScan, kVersion } run;
    int from, to;               // the scan's IDs or channels, or the IDs asked for their version
    std::vector<int> answered;  // the cameras found, or that answered
    int exitCode;
    const char* error = "";  // a part of standard error
};

void PrintTo(const WindowRow& r, std::ostream* os) { *os << r.name; }

using R = WindowRow::Run;

// The windows: 100 ms per ID of a scan (kScanReplyWindowMs), except the first ID's, which is
// asked as the port opens and given that pause (1000 ms); 20 looks of 100 ms for a version
// read, after that pause for the first ID. A scan asks each camera it found again with the
// full wait: a text that came late is not taken for the next ID's, but found its sender by
// asking the IDs before again with longer windows.
const WindowRow kWindows[] = {
    {"scan window inside", {"id=2,version-delay=99"}, "COM2", R::kScan, 1, 2, {2}, 0},
    // Just outside, the text comes in ID 3's window: ID 3 does not give it again, ID 2 asked
    // again with a longer window does.
    {"scan window outside",
     {"id=2,version-delay=101"},
     "COM2",
     R::kScan,
     1,
     3,
     {2},
     0,
     "Camera 2 answered 101 ms after it was asked, later than the scan's window of 100 ms: its "
     "answer had come in ID 3's window."},
    {"scan of a camera 200 ms late",
     {"id=1", "id=3,version-delay=200"},
     "COM2",
     R::kScan,
     1,
     5,
     {1, 3},
     0,
     "scan with --wait 300 to find such cameras on the first ask."},
    // Later than the last ID's window: heard while the scan listens after it.
    {"scan of a camera 500 ms late",
     {"id=2,version-delay=500"},
     "COM2",
     R::kScan,
     1,
     2,
     {2},
     0,
     "its answer had come after the last ID's window."},
    {"scan of a camera 500 ms late, others after it",
     {"id=2,version-delay=500", "id=4"},
     "COM2",
     R::kScan,
     1,
     9,
     {2, 4},
     0,
     "scan with --wait 600"},
    {"scan re-ask inside", {"id=2,version-delay=99/1999"}, "COM2", R::kScan, 1, 2, {2}, 0},
    {"scan re-ask outside",
     {"id=2,version-delay=99/2001"},
     "COM2",
     R::kScan,
     1,
     2,
     {},
     6,
     "A version text came that no ID gave again when asked alone"},
    {"scan of the ID asked on connecting, inside",
     {"id=1,version-delay=999"},
     "COM2",
     R::kScan,
     1,
     1,
     {1},
     0},
    // Outside, it is heard while the scan listens after the last ID, and asked again.
    {"scan of the ID asked on connecting, outside",
     {"id=1,version-delay=1001"},
     "COM2",
     R::kScan,
     1,
     1,
     {1},
     0,
     "Camera 1 answered 1001 ms after it was asked, later than the scan's window of 100 ms: its "
     "answer had come after the last ID's window."},
    {"scan of a coax channel inside", {"id=1,version-delay=99"}, "CoC", R::kScan, 1, 1, {1}, 0},
    {"scan of a coax channel outside",
     {"id=1,version-delay=101"},
     "CoC",
     R::kScan,
     1,
     1,
     {},
     6,
     "No camera answered on channels 1 to 1"},
    {"version read after connecting inside",
     {"id=1,version-delay=2999"},
     "COM2",
     R::kVersion,
     1,
     1,
     {1},
     0},
    {"version read after connecting outside",
     {"id=1,version-delay=3001"},
     "COM2",
     R::kVersion,
     1,
     1,
     {},
     6,
     "Camera 1 does not answer"},
    {"version read of the next ID inside",
     {"id=1", "id=2,version-delay=1999"},
     "COM2",
     R::kVersion,
     1,
     2,
     {1, 2},
     0},
    {"version read of the next ID outside",
     {"id=1", "id=2,version-delay=2001"},
     "COM2",
     R::kVersion,
     1,
     2,
     {1},
     6,
     "Camera 2 does not answer"},
};

class CliAnswerWindow : public ::testing::TestWithParam<WindowRow> {};

std::string ReadAll(std::FILE* file) {
    std::string text;
    std::rewind(file);
    for (int c; (c = std::fgetc(file)) != EOF;) text.push_back(char(c));
    return text;
}

TEST_P(CliAnswerWindow, FindsTheCamerasThatAnswerWithinTheWindow) {
    const WindowRow& row = GetParam();
    std::vector<camsim::CameraConfig> cameras;
    for (const char* description : row.cameras) {
        camsim::CameraConfig config;
        std::string error;
        ASSERT_TRUE(camsim::ParseCameraDescription(description, &config, &error)) << error;
        cameras.push_back(config);
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::tmpfile(), &std::fclose);
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> err(std::tmpfile(), &std::fclose);
    ASSERT_TRUE(out && err);

    EventLoop loop;
    VirtualClock clock;
    SessionState state;
    CliWindow window(loop, state, out.get(), false);
    VirtualDvr dvr(loop, clock, cameras);
    CliSession session(loop, dvr, clock, state, window, out.get(), err.get());
    ConnectOptions options;
    options.host = "dvr.invalid";
    options.password = "24680";
    options.dvrPort = row.dvrPort;
    options.ids.clear();
    for (int id = row.from; id <= row.to; ++id) options.ids.push_back(id);
    ScanOptions scan;
    scan.from = row.from;
    scan.to = row.to;
    const int rc = RunOnWorker(loop, [&] {
        return row.run == R::kScan ? session.Scan(options, scan) : session.Version(options);
    });

    const std::string errors = ReadAll(err.get());
    EXPECT_EQ(rc, row.exitCode) << errors;
    std::vector<int> answered;
    for (const auto& o : session.Outcomes()) {
        if (!o.versionBefore.empty()) answered.push_back(o.channel != 0 ? o.channel : o.id);
    }
    EXPECT_EQ(answered, row.answered) << errors;
    EXPECT_NE(errors.find(row.error), std::string::npos) << errors;
}

INSTANTIATE_TEST_SUITE_P(Waits, CliAnswerWindow, ::testing::ValuesIn(kWindows), test::RowName());

}  // namespace
}  // namespace kes::cli
