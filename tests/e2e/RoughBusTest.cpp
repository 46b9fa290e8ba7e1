// A site's bus, as a user meets it: a camera behind an adapter that echoes, behind line noise,
// answering late. Each row is run through kestrune-cli on every path to the
// camera: a local port (a kestrune-camsim pseudo-terminal), network serial (ser2net serving
// that pseudo-terminal over RFC 2217), and the DVR (kestrune-dvrd with the pseudo-terminal as
// its serial port, or its own simulated bus with the same line). The camera is strict; every
// row must give the right result or a clear message. Last, the window through the DVR.
#include <gtest/gtest.h>

#include <QAccessible>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cctype>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include "E2eSupport.h"
#include "UiTestSupport.h"
#include "camera/FirmwareDownload.h"
#include "core/ControlIds.h"
#include "tests/cli/CliProcess.h"

namespace kes::e2e {
namespace {

constexpr char kUser[] = "admin";
constexpr char kPassword[] = "24680";
constexpr int kRunMs = 90000;  // bound of one run: an upgrade of one block takes about 6 s
constexpr int kLineMs = 5000;

enum class Path { kLocal, kNetwork, kSocket, kDaemon, kDaemonSimulated };

struct RoughRow {
    const char* name;
    const char* camera;  // kestrune-camsim --camera
    const char* line;    // --line: what the bus does
    QStringList command;
    int exitCode;
    const char* printed;      // on standard output for exit code 0, else on standard error
    const char* absent = "";  // on standard output
    bool echo = false;        // the line echoes (the serial layer takes it off)
    int dvrExitCode = -1;     // through the daemon, where that differs from exitCode
    int imageBlocks = 1;      // the image's size in blocks of 1024 bytes
    // Noise that can begin an answer may leave no single reading however often the camera is
    // asked: then a clear message (exit 6, the bus is noisy) is right too, never a wrong text.
    bool mayBeNoisy = false;
    const char* echoSetting = "";  // the adapter's echo setting (--echo, the daemon's port)
    const char* image = "R2460B_V02.bin";
};

const std::string kVersionText = "camera 1: Main - v1.2.3 ,   Loader - v1.0.4B";

// A site's bus, row by row. The camera is at ID 1 only.
const RoughRow kRows[] = {
    {"echo, version", "id=1,type=B", "echo", {"version"}, 0, kVersionText.c_str(), "", true},
    {"echo, scan of IDs without a camera",
     "id=1,type=B",
     "echo",
     {"scan", "--from", "10", "--to", "12"},
     6,
     "No camera answered on IDs 10 to 12",
     "",
     true},
    // Acknowledged, not blind: the camera's type is known from its version text.
    {"echo, upgrade",
     "id=1,type=B",
     "echo",
     {"upgrade", "--rev", "2", "R2460B_V02.bin"},
     0,
     "Firmware upgrade is complete!",
     "without answers",
     true},
    {"3 bytes of noise, version", "id=1,type=B", "noise=3", {"version"}, 0, kVersionText.c_str()},
    {"3 bytes of noise, scan",
     "id=1,type=B",
     "noise=3",
     {"scan", "--to", "2"},
     0,
     "camera 1: type B, main 1.2.3, loader 1.0.4B",
     "camera 2"},
    {"3 bytes of noise, upgrade",
     "id=1,type=B",
     "noise=3",
     {"upgrade", "R2460B_V02.bin"},
     0,
     "Firmware upgrade is complete!",
     "without answers"},
    {"answers 200 ms late, scan",
     "id=1,type=B,version-delay=200",
     "",
     {"scan", "--to", "3"},
     0,
     "camera 1: type B, main 1.2.3",
     "camera 2"},
    {"answers 500 ms late, scan",
     "id=1,type=B,version-delay=500",
     "",
     {"scan", "--to", "1"},
     0,
     "camera 1: type B, main 1.2.3"},
    // Noise made of what answers are made of, before each answer: only the text's whole form
    // tells it apart.
    {"noise that can begin an answer, version",
     "id=1,type=B",
     "lookalike=2",
     {"version"},
     0,
     kVersionText.c_str(),
     "",
     false,
     -1,
     1,
     true},
    {"noise that can begin an answer, upgrade",
     "id=1,type=B",
     "lookalike=2",
     {"upgrade", "R2460B_V02.bin"},
     0,
     "Firmware upgrade is complete!",
     "without answers",
     false,
     -1,
     1,
     true},
    // Letters behind the text once changed the camera type: the right image was refused and
    // another type's was sent.
    {"bytes after the answer, the camera's own image",
     "id=1,type=D,version=3.0.1,loader=2.0.5",
     "trailing=3",
     {"upgrade", "R2460VD_V02.bin"},
     0,
     "Firmware upgrade is complete!",
     "",
     false,
     -1,
     1,
     false,
     "",
     "R2460VD_V02.bin"},
    {"bytes after the answer, another type's image",
     "id=1,type=D,version=3.0.1,loader=2.0.5",
     "trailing=3",
     {"upgrade", "R2460B_V02.bin"},
     3,
     "Please select correct FW file",
     "complete"},
    {"answer in two parts, version",
     "id=1,type=B",
     "split=150",
     {"version"},
     0,
     kVersionText.c_str()},
    {"answer in two parts, scan",
     "id=1,type=B",
     "split=150",
     {"scan", "--to", "2"},
     0,
     "camera 1: type B, main 1.2.3, loader 1.0.4B",
     "camera 2"},
    // Slower or quicker than the scan's window from one ask to the next.
    {"answer time varying, scan",
     "id=1,type=B,version-delay=20..300",
     "",
     {"scan", "--to", "3"},
     0,
     "camera 1: type B, main 1.2.3",
     "camera 2"},
    // A slow adapter or device server echoes after the camera has answered.
    {"late echo, version", "id=1,type=B", "late-echo=40", {"version"}, 0, kVersionText.c_str()},
    {"late echo, upgrade",
     "id=1,type=B",
     "late-echo=40",
     {"upgrade", "R2460B_V02.bin"},
     0,
     "Firmware upgrade is complete!",
     "without answers"},
    // Echo set off behind an adapter that echoes: its echo could pass for the camera's
    // acknowledgements. It stops at the first echo and says so.
    {"echo off behind an echoing adapter, upgrade",
     "id=1,type=B",
     "echo",
     {"upgrade", "R2460B_V02.bin"},
     13,
     "Set echo to auto",
     "complete",
     false,
     -1,
     1,
     false,
     "off"},
    // Something drove the bus during the first frame: its echo comes back garbled, which is a
    // collision, not a camera that does not answer.
    {"collision on the first frame, version",
     "id=1,type=B",
     "echo,collide-at=3",
     {"version"},
     13,
     "ollision",
     "",
     true},
    // Something else drove the bus during the handshake: the heard echo differs from the sent
    // bytes. The step stops and says so; through the daemon the port closes with that cause.
    // (Bytes 1 to 14 are the two version reads, 15 to 21 the first handshake frame.)
    {"collision, upgrade",
     "id=1,type=B",
     "echo,collide-at=17",
     {"upgrade", "--rev", "2", "R2460B_V02.bin"},
     13,
     "ollision",
     "complete",
     true,
     7},
    // The adapter pulled out after the second of four blocks (the handshake, header and address
    // frames are 35 bytes): the device goes away. The message names the port and the last
    // block sent; the program ends (a lost port; through the daemon, whose link stays, a failed
    // transfer); the daemon opens the port again for the next client once the device is back.
    {"line lost during an upgrade",
     "id=1,type=B",
     "drop-after=2083",
     {"upgrade", "R2460B_V02.bin"},
     11,
     "after block 2 of 4",
     "complete",
     false,
     7,
     4},
};

void PrintTo(const RoughRow& r, std::ostream* os) { *os << r.name; }

const char* PathName(Path p) {
    switch (p) {
        case Path::kLocal:
            return "LocalPort";
        case Path::kNetwork:
            return "NetworkSerial";
        case Path::kSocket:
            return "SocketSerial";
        case Path::kDaemon:
            return "DaemonSerialPort";
        case Path::kDaemonSimulated:
            return "DaemonSimulatedBus";
    }
    return "";
}

class RoughBusTest : public ::testing::TestWithParam<std::tuple<RoughRow, Path>> {
  protected:
    static void SetUpTestSuite() { kes::test::TestApp(); }
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }

    std::string Folder() const { return dir_.path().toStdString(); }
    std::string DeviceLink() const { return Folder() + "/ttyCAM"; }

    QTemporaryDir dir_;
    CameraSimulator camsim_;
    DeviceServer server_;
    DvrDaemon dvrd_;
};

TEST_P(RoughBusTest, GivesTheRightResultOrAClearMessage) {
    const auto& [row, path] = GetParam();
    if (*row.echoSetting && path == Path::kDaemonSimulated)
        GTEST_SKIP() << "a simulated bus has no adapter to set";
    WriteImage(Folder() + "/" + row.image, 1024 * static_cast<size_t>(row.imageBlocks), 3);
    std::string error;
    QStringList link;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("XDG_CONFIG_HOME", dir_.path());
    env.insert("KESTRUNE_PASSWORD", kPassword);
    env.remove("KESTRUNE_DVR_PASSWORD");
    if (path == Path::kDaemonSimulated) {
        ASSERT_TRUE(
            dvrd_.Start(Folder(), kUser, kPassword, {{2, "", {row.camera}, row.line}}, &error))
            << error;
    } else {
        ASSERT_TRUE(camsim_.Start({row.camera}, Folder(), &error, row.line)) << error;
    }
    switch (path) {
        case Path::kLocal:
            link = {"--port", QString::fromStdString(camsim_.Device())};
            break;
        case Path::kNetwork:
        case Path::kSocket:
            ASSERT_TRUE(server_.Start(
                Folder(), camsim_.Device(),
                path == Path::kNetwork ? DeviceServer::Kind::kRfc2217 : DeviceServer::Kind::kRaw,
                &error))
                << error;
            link = {"--port", QString::fromStdString(server_.Url())};
            break;
        case Path::kDaemon:
            // The port by a name that stays when the device comes back (a /dev/serial/by-id
            // link); the pseudo-terminal of a new simulator has a new name.
            std::filesystem::create_symlink(camsim_.Device(), DeviceLink());
            ASSERT_TRUE(dvrd_.Start(Folder(), kUser, kPassword,
                                    {{2, DeviceLink(), {}, {}, row.echoSetting}}, &error))
                << error;
            [[fallthrough]];
        case Path::kDaemonSimulated:
            link = {"--dvr",
                    QString("127.0.0.1:%1").arg(dvrd_.Port()),
                    "--dvr-fingerprint",
                    QString::fromStdString(dvrd_.Fingerprint()),
                    "--dvr-port",
                    "COM2"};
            break;
    }

    if (*row.echoSetting &&
        (path == Path::kLocal || path == Path::kNetwork || path == Path::kSocket)) {
        link += QStringList{"--echo", row.echoSetting};
    }
    const CliRun run =
        RunCliProcess(link + QStringList{"--trace"} + row.command, dir_.path(), &env, kRunMs);
    const std::string context = "stdout:\n" + run.out + "\nstderr:\n" + run.err + "\ndaemon:\n" +
                                dvrd_.Process().Text(ChildProcess::Stream::Err) + "\ncamsim:\n" +
                                camsim_.Process().Text(ChildProcess::Stream::Err);
    const bool throughDvr = path == Path::kDaemon || path == Path::kDaemonSimulated;
    // Never a wrong text shown as the version, nor another type's image taken.
    for (const char* wrong :
         {"camera type: 1 (B)", "camera type: 2 (M)", "camera type: 3 (D)", "camera type: 4 (S)"}) {
        if (run.out.find(wrong) == std::string::npos) continue;
        const std::string text = std::string(row.camera).find("type=D") != std::string::npos
                                     ? "camera type: 3 (D)"
                                     : "camera type: 1 (B)";
        EXPECT_EQ(text, wrong) << context;
    }
    if (run.out.find("camera 1: Main - v") != std::string::npos &&
        std::string(row.camera).find("type=B") != std::string::npos) {
        EXPECT_NE(run.out.find(kVersionText), std::string::npos) << context;
    }
    int exitCode = throughDvr && row.dvrExitCode >= 0 ? row.dvrExitCode : row.exitCode;
    if (row.mayBeNoisy && run.exitCode == 6 &&
        run.err.find("the bus is noisy") != std::string::npos) {
        exitCode = 6;  // a clear message: the bus allowed no single reading
    }
    EXPECT_EQ(run.exitCode, exitCode) << context;
    const std::string& printed = exitCode == 0 ? run.out : run.err;
    if (exitCode == row.exitCode || exitCode == row.dvrExitCode) {
        EXPECT_NE(printed.find(row.printed), std::string::npos) << context;
    }
    if (*row.absent) {
        EXPECT_EQ(run.out.find(row.absent), std::string::npos) << context;
    }
    // No noise reached the parser: where the line made some, the trace shows it taken off.
    const bool noisy = std::string(row.line).find("noise") != std::string::npos;
    if (noisy) {
        EXPECT_NE(run.err.find("] noise (3) "), std::string::npos) << context;
    }
    // A camera that took an image took exactly the file, and nothing else reached it.
    if (exitCode == 0 && row.command.contains("upgrade") && path != Path::kDaemonSimulated) {
        const auto image = camsim_.WaitForImage(kLineMs);
        ASSERT_TRUE(image) << context;
        EXPECT_TRUE(image->accepted);
        EXPECT_EQ(ReadFileBytes(image->file), ReadFileBytes(Folder() + "/" + row.image));
    }
    if (path != Path::kDaemonSimulated) {
        EXPECT_EQ(camsim_.Process().Text(ChildProcess::Stream::Err).find("breach"),
                  std::string::npos)
            << context;
    }
    if (std::string(row.line).find("drop-after") == std::string::npos) return;

    // The line went away: the message names the port, and the program ended by itself (it
    // was not killed at the bound, which a thread left waiting would have made it).
    const std::string port = path == Path::kLocal                              ? camsim_.Device()
                             : path == Path::kNetwork || path == Path::kSocket ? server_.Url()
                                                                               : "port COM2";
    EXPECT_NE(run.err.find(port), std::string::npos) << context;
    if (path == Path::kLocal || path == Path::kNetwork || path == Path::kSocket) return;
    // The daemon opens the port again for the next client once the device is back: the
    // simulated bus at once, a serial device once it is there again under its name.
    CameraSimulator back;
    if (path == Path::kDaemon) {
        ASSERT_TRUE(back.Start({row.camera}, Folder(), &error)) << error;
        std::filesystem::remove(DeviceLink());
        std::filesystem::create_symlink(back.Device(), DeviceLink());
    }
    const CliRun next = RunCliProcess(link + QStringList{"version"}, dir_.path(), &env, kRunMs);
    EXPECT_EQ(next.exitCode, 0) << next.err << "\ndaemon:\n"
                                << dvrd_.Process().Text(ChildProcess::Stream::Err);
    EXPECT_NE(next.out.find(kVersionText), std::string::npos) << next.out;
}

INSTANTIATE_TEST_SUITE_P(SiteBus, RoughBusTest,
                         ::testing::Combine(::testing::ValuesIn(kRows),
                                            ::testing::Values(Path::kLocal, Path::kNetwork,
                                                              Path::kSocket, Path::kDaemon,
                                                              Path::kDaemonSimulated)),
                         [](const auto& info) {
                             std::string name = std::string(std::get<0>(info.param).name) + "_" +
                                                PathName(std::get<1>(info.param));
                             for (char& c : name)
                                 if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
                             return name;
                         });

// The window through the daemon, read as a screen reader reads it: through the accessibility
// tree. After Connect the status line says the camera's version text (and the window knows the
// type it names) on a noisy simulated bus, behind an echoing adapter, and behind both; where
// another device drives the bus during the handshake, the download fails and the connection line
// says that the port closed, and no camera text is read as an answer. (The window reaches the
// bus through the DVR only: its Search asks no camera, so a scan has no late answers here.)
TEST(RoughBusWindowTest, TheWindowReadsTheRightResultThroughTheAccessibilityTree) {
    kes::test::TestApp();
    const std::string version = "Main - v3.0.1 ,   Loader - v2.0.5D";
    const struct {
        const char* name;
        bool simulated;  // the daemon's own bus; else a kestrune-camsim pseudo-terminal
        const char* line;
        bool download;           // then an upgrade of one block
        std::string status;      // the status line (1018), as read
        const char* connection;  // the connection line (1072), as read
    } rows[] = {
        {"noise, simulated bus", true, "noise=3", false, version, "Serial port opened"},
        {"echo, serial port", false, "echo", false, version, "Serial port opened"},
        {"echo and noise, serial port", false, "echo,noise=3", false, version,
         "Serial port opened"},
        {"echo and noise, simulated bus", true, "echo,noise=3", false, version,
         "Serial port opened"},
        // Byte 10 is in handshake 1, after the version read that taught the line its echo.
        {"collision, serial port", false, "echo,collide-at=10", true, kUpgradeFailedText,
         "Serial port closed"},
        {"collision, simulated bus", true, "echo,collide-at=10", true, kUpgradeFailedText,
         "Serial port closed"},
    };
    const auto read = [](QWidget* control) {
        QAccessibleInterface* node = QAccessible::queryAccessibleInterface(control);
        return node ? node->text(QAccessible::Name).toStdString()
                    : std::string("(not in the tree)");
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        QTemporaryDir dir;
        ASSERT_TRUE(dir.isValid());
        const std::string folder = dir.path().toStdString();
        CameraSimulator camsim;
        DvrDaemon dvrd;
        std::string error;
        const std::string camera = "id=1,type=D,version=3.0.1,loader=2.0.5";
        if (row.simulated) {
            ASSERT_TRUE(dvrd.Start(folder, kUser, kPassword, {{2, "", {camera}, row.line}}, &error))
                << error;
        } else {
            ASSERT_TRUE(camsim.Start({camera}, folder, &error, row.line)) << error;
            ASSERT_TRUE(dvrd.Start(folder, kUser, kPassword, {{2, camsim.Device(), {}}}, &error))
                << error;
        }
        Station station(dir.filePath(QStringLiteral("Fw_Path.ini")), kPassword);
        ASSERT_TRUE(station.Trust(dvrd.Port(), dvrd.Fingerprint()));
        ASSERT_TRUE(station.Connect(dvrd.Port(), 20000));
        const auto daemonLog = [&] { return dvrd.Process().Text(ChildProcess::Stream::Err); };
        QWidget* status = station.Control(ctl::kStatusLine);
        QWidget* connection = station.Control(ctl::kConnectionStatus);
        EXPECT_TRUE(WaitUntil([&] { return read(status) == version; }, kLineMs))
            << read(status) << "\ndaemon: " << daemonLog();
        EXPECT_EQ(station.Dlg().State().m_CameraType, 3);
        if (row.download) {
            const std::string path = folder + "/R2460VD_V02.bin";
            ASSERT_FALSE(WriteImage(path, 1024, 5).empty());
            station.ChooseFirmware(QString::fromStdString(path));
            ASSERT_TRUE(station.Download(kRunMs)) << read(status);
        }
        // A failed upgrade's fixed text is followed by its cause: the DVR's words for its port.
        const auto statusAsRowSays = [&] {
            const std::string shown = read(status);
            if (!row.download) return shown == row.status;
            return shown.rfind(row.status +
                                   " The DVR's port COM2 failed before the image was "
                                   "sent (the DVR says: port 2: Collision on the bus",
                               0) == 0;
        };
        EXPECT_TRUE(WaitUntil(statusAsRowSays, kLineMs))
            << read(status) << "\ndaemon: " << daemonLog();
        EXPECT_TRUE(WaitUntil([&] { return read(connection) == row.connection; }, kLineMs))
            << read(connection);
        if (row.download) {
            EXPECT_NE(daemonLog().find("Collision on the bus"), std::string::npos) << daemonLog();
        }
        station.Close();
    }
}

}  // namespace
}  // namespace kes::e2e
