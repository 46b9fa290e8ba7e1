// kestrune-cli on the direct serial link, run as a process against a kestrune-camsim process
// on a pseudo-terminal: the download, the service commands byte for byte, and the port's
// failures. Also the port list and the model variant names.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "CliProcess.h"
#include "E2eSupport.h"
#include "cli/DirectCommands.h"
#include "serial/SerialPort.h"
#include "tests/TestNames.h"

namespace kes::e2e {
namespace {

constexpr int kRunMs = 60000;   // bound of one run; an upgrade of three blocks takes about 7 s
constexpr int kLineMs = 30000;  // bound for camsim's report of a frame it has already taken

class DirectCliTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::string error;
        ASSERT_TRUE(
            camsim_.Start({"id=1,type=M,hw=1,lens=0x10"}, dir_.path().toStdString(), &error))
            << error;
    }

    CliRun Cli(const QStringList& arguments) {
        return RunCliProcess(arguments, dir_.path(), nullptr, kRunMs);
    }
    CliRun OnPort(const QStringList& arguments) {
        return Cli(QStringList{"--port", QString::fromStdString(camsim_.Device())} + arguments);
    }

    // The frames of the service commands camsim has executed so far, in hex, once there are
    // at least `want` of them (or the bound has passed).
    std::vector<std::string> Commands(size_t want) {
        static const std::regex kCommand(R"(command camera=\d+ frame=([0-9a-f]{14}))");
        std::vector<std::string> frames;
        WaitUntil(
            [&] {
                frames.clear();
                const std::string out = camsim_.Process().Text(ChildProcess::Stream::Out);
                for (std::sregex_iterator it(out.begin(), out.end(), kCommand), end; it != end;
                     ++it)
                    frames.push_back((*it)[1]);
                return frames.size() >= want;
            },
            kLineMs);
        return frames;
    }

    std::string Path(const char* name) const { return (dir_.path() + "/" + name).toStdString(); }

    QTemporaryDir dir_;
    CameraSimulator camsim_;
};

TEST_F(DirectCliTest, UpgradesASimulatedCameraByteForByte) {
    const auto image = WriteImage(Path("R2460AF_V2.bin"), 2500, 11);
    ASSERT_FALSE(image.empty());
    const CliRun run = OnPort({"--trace", "upgrade", "R2460AF_V2.bin"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("camera 1: Main - v1.2.3 ,   Loader - v1.0.4M"), std::string::npos);
    EXPECT_NE(run.out.find("Firmware upgrade is complete!"), std::string::npos) << run.out;
    // The same header frame as over the DVR, and the camera's answers through the ring.
    EXPECT_NE(run.err.find("send  (7) FF 01 58 00 09 C4 26"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("recv  (4) FF 01 06 07"), std::string::npos) << run.err;

    const auto received = camsim_.WaitForImage(kLineMs);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->accepted);
    EXPECT_EQ(received->address, 0x4000u);
    EXPECT_EQ(ReadFileBytes(received->file), image);
}

// --dry-run on the real port: the camera is asked for its version (its type, M) and nothing
// else; the upgrade itself runs against a strict simulated camera of that type.
TEST_F(DirectCliTest, DryRunSendsNothingButReadVersion) {
    WriteImage(Path("R2460AF_V2.bin"), 2500, 11);
    WriteImage(Path("R2460AX_V2.bin"), 2500, 11);  // a name whose model code an M refuses
    const struct Row {
        const char* image;
        int exitCode;
        const char* said;  // on stdout (exit 0) or stderr
    } rows[] = {
        {"R2460AF_V2.bin", 0,
         "dry run: camera 1 took every file (strict simulated camera, type M)"},
        {"R2460AX_V2.bin", 7, "model code: FF FF, the camera takes 01 00"},
    };
    static const std::regex kSend(R"(\] send +\(\d+\)([ 0-9A-F]*))");
    for (const Row& row : rows) {
        SCOPED_TRACE(row.image);
        const CliRun run = OnPort({"--trace", "upgrade", "--dry-run", row.image});
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        EXPECT_NE((row.exitCode == 0 ? run.out : run.err).find(row.said), std::string::npos)
            << run.out << run.err;
        std::vector<std::string> sent;
        for (std::sregex_iterator it(run.err.begin(), run.err.end(), kSend), end; it != end; ++it)
            sent.push_back((*it)[1]);
        EXPECT_EQ(sent, std::vector<std::string>{" FF 01 90 20 00 00 B1"}) << run.err;
    }
    if (rows[0].exitCode == 0) {
        const CliRun run = OnPort({"upgrade", "--dry-run", "R2460AF_V2.bin"});
        EXPECT_NE(run.out.find("the real upgrade will take about 6 s (simulated: 6 s)"),
                  std::string::npos)
            << run.out;
    }
    EXPECT_FALSE(camsim_.WaitForImage(500)) << "an image reached the real camera";
}

// The same upgrade through ser2net: Telnet with Com Port Control, and raw TCP.
class DeviceServerCliTest : public DirectCliTest,
                            public ::testing::WithParamInterface<DeviceServer::Kind> {};

TEST_P(DeviceServerCliTest, UpgradesThroughTheServerByteForByte) {
    DeviceServer server;
    std::string error;
    ASSERT_TRUE(server.Start(dir_.path().toStdString(), camsim_.Device(), GetParam(), &error))
        << error;
    // Rich in FF: each is doubled on the Telnet wire and must arrive once.
    const auto image = WriteImage(Path("R2460AF_V2.bin"), 2500, 12);
    ASSERT_FALSE(image.empty());
    const CliRun run =
        Cli({"--port", QString::fromStdString(server.Url()), "upgrade", "R2460AF_V2.bin"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err
                               << server.Process().Text(ChildProcess::Stream::Out);
    EXPECT_NE(run.out.find("Firmware upgrade is complete!"), std::string::npos) << run.out;
    const auto received = camsim_.WaitForImage(kLineMs);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->accepted);
    EXPECT_EQ(ReadFileBytes(received->file), image);
}

INSTANTIATE_TEST_SUITE_P(Ser2net, DeviceServerCliTest,
                         ::testing::Values(DeviceServer::Kind::kRfc2217, DeviceServer::Kind::kRaw),
                         [](const auto& info) {
                             return info.param == DeviceServer::Kind::kRfc2217 ? "Rfc2217"
                                                                               : "Socket";
                         });

// A connection to 127.0.0.1:port held open for the test's length: a device server's other
// client.
class HeldConnection {
  public:
    explicit HeldConnection(uint16_t port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        addr.sin_port = htons(port);
        connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~HeldConnection() { ::close(fd_); }
    bool Connected() const { return connected_; }

  private:
    int fd_ = -1;
    bool connected_ = false;
};

uint16_t PortOf(const std::string& url) {
    return static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
}

// A device server's port fails as a local one does: held by another client it is busy (the
// same exit code and hint over both URLs), a URL that cannot be right is bad usage before
// anything is opened, and a raw TCP port given as rfc2217:// points to socket://.
TEST_F(DirectCliTest, DeviceServerFailuresHaveALocalPortsExitCodes) {
    for (const auto kind : {DeviceServer::Kind::kRfc2217, DeviceServer::Kind::kRaw}) {
        DeviceServer server;
        std::string error;
        ASSERT_TRUE(server.Start(dir_.path().toStdString(), camsim_.Device(), kind, &error))
            << error;
        SCOPED_TRACE(server.Url());
        HeldConnection holder(PortOf(server.Url()));
        ASSERT_TRUE(holder.Connected());
        const CliRun run = Cli({"--port", QString::fromStdString(server.Url()), "version"});
        EXPECT_EQ(run.exitCode, 10) << run.err;
        EXPECT_NE(run.err.find(server.Url() + " is busy"), std::string::npos) << run.err;
        EXPECT_NE(run.err.find("(is the port in use by another client?). Close the other "),
                  std::string::npos)
            << run.err;
    }

    const struct {
        const char* url;
        const char* message;
    } malformed[] = {
        {"rfc2217://127.0.0.1", "write it as rfc2217://HOST:PORT"},
        {"rfc2217://127.0.0.1:99999", "a TCP port 1 to 65535"},
        {"rfc2217://127.0.0.1:18711/x", "nothing may follow the port (/x)"},
        {"rfc2217://[::1:18711", "no closing bracket"},
        {"rfc2217:/127.0.0.1:18711", "write it as rfc2217://HOST:PORT"},
        {"socket://[127.0.0.1]:18711", "IPv6 address only"},
        {"socket://user@127.0.0.1:18711", "a user name has no place"},
    };
    for (const auto& m : malformed) {
        const CliRun run = Cli({"--port", m.url, "version"});
        EXPECT_EQ(run.exitCode, 2) << m.url << ": " << run.err;
        EXPECT_NE(run.err.find(m.message), std::string::npos) << run.err;
    }

    DeviceServer raw;
    std::string error;
    ASSERT_TRUE(
        raw.Start(dir_.path().toStdString(), camsim_.Device(), DeviceServer::Kind::kRaw, &error))
        << error;
    const std::string asTelnet = "rfc2217://127.0.0.1:" + std::to_string(PortOf(raw.Url()));
    const CliRun run = Cli({"--port", QString::fromStdString(asTelnet), "version"});
    EXPECT_EQ(run.exitCode, 5) << run.err;
    EXPECT_NE(run.err.find("use " + raw.Url()), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find(".."), std::string::npos) << run.err;
}

// A device server killed mid-upgrade: the JSON report names the loss beside the camera as well
// as its link, as the text does.
TEST_F(DirectCliTest, AKilledDeviceServerIsTheCamerasMessageInTheReport) {
    DeviceServer server;
    std::string error;
    ASSERT_TRUE(server.Start(dir_.path().toStdString(), camsim_.Device(),
                             DeviceServer::Kind::kRfc2217, &error))
        << error;
    WriteImage(Path("R2460AF_V2.bin"), 20 * 1024, 3);
    QProcess cli;
    cli.setWorkingDirectory(dir_.path());
    cli.start(KES_CLI_PATH, {"--json", "--port", QString::fromStdString(server.Url()), "upgrade",
                             "R2460AF_V2.bin"});
    // With --json the progress goes to standard error.
    QByteArray err;
    ASSERT_TRUE(WaitUntil(
        [&] {
            err += cli.readAllStandardError();
            return err.contains("in progress") || cli.state() == QProcess::NotRunning;
        },
        kRunMs))
        << err.toStdString();
    server.Process().Kill();
    ASSERT_TRUE(cli.state() == QProcess::NotRunning || cli.waitForFinished(kRunMs));
    EXPECT_EQ(cli.exitCode(), 11) << err.toStdString() << cli.readAllStandardError().toStdString();
    const auto doc =
        nlohmann::json::parse(cli.readAllStandardOutput().toStdString(), nullptr, false);
    ASSERT_FALSE(doc.is_discarded());
    ASSERT_EQ(doc["cameras"].size(), 1u) << doc.dump();
    const auto& message = doc["cameras"][0]["message"];
    ASSERT_TRUE(message.is_string()) << doc.dump();
    EXPECT_NE(message.get<std::string>().find("Check the device server"), std::string::npos)
        << message;
    EXPECT_EQ(message, doc["links"][0]["error"]);
    EXPECT_EQ(doc["cameras"][0]["exit_code"], 11);
}

TEST_F(DirectCliTest, ScanFindsTheOneCameraOfThePort) {
    CliRun run = OnPort({"scan", "--from", "1", "--to", "3"});
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("camera 1: type M, main "), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("camera 2"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("camera 3"), std::string::npos) << run.out;

    run = OnPort({"scan", "--from", "2", "--to", "4"});
    EXPECT_EQ(run.exitCode, 6) << run.err;
    EXPECT_NE(run.err.find("No camera answered on IDs 2 to 4"), std::string::npos) << run.err;
}

// camsim's line does not echo and, being a pty, has no RS-485 mode and no RTS: echo off and
// auto read the version as before; echo on takes the camera's answer for a differing echo (a
// collision, shown in the trace on both sides); a direction control the port refuses, and
// words that are none of the settings', say what to change.
TEST_F(DirectCliTest, EchoAndDirectionSettings) {
    const QString pty = QString::fromStdString(camsim_.Device());
    struct Case {
        QStringList arguments;
        int exitCode;
        std::vector<std::string> messages;  // in the output or the errors
    };
    const Case cases[] = {
        {{"--port", pty, "--echo", "off", "version"}, 0, {"camera 1: Main - v"}},
        {{"--port", pty, "--echo", "auto", "--trace", "version"}, 0, {"camera 1: Main - v"}},
        {{"--port", pty, "--echo", "on", "--trace", "version"},
         13,
         {"Collision on the bus at serial port " + camsim_.Device() + ": sent ", "set echo to off",
          "echo on", "sent ", "heard "}},
        {{"--port", pty, "--direction", "kernel,after=1", "version"},
         5,
         {"Serial port " + camsim_.Device() + " refuses direction control kernel,after=1",
          "set the direction setting to rts"}},
        {{"--port", pty, "--direction", "rts", "version"},
         5,
         {"set the direction setting to none"}},
        {{"--port", pty, "--direction", "toggle", "version"}, 2, {"unknown mode 'toggle'"}},
        {{"--port", pty, "--echo", "yes", "version"}, 2, {"--echo"}},
        {{"--dvr", "127.0.0.1", "--echo", "on", "version"}, 2, {"--port"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CliRun run = Cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.out << run.err;
        for (const std::string& m : c.messages) {
            EXPECT_NE((run.out + run.err).find(m), std::string::npos) << m << "\n" << run.err;
        }
        if (c.exitCode == 13) {
            EXPECT_EQ(run.out.find("camera 1:"), std::string::npos) << "no parser result";
        }
    }
}

TEST_F(DirectCliTest, ServiceCommandsSendTheWindowsFramesAndPrintTheAnswers) {
    const struct Row {
        QStringList arguments;
        int exitCode;
        const char* printed;  // on stdout (exit 0) or stderr
        std::vector<std::string> frames;
    } rows[] = {
        {{"set-model", "D-IR-25Hz(AF)"},
         0,
         "camera 1: model D-AF-IR-25Hz (variant 3)",
         {"ff0190660300fa", "ff0190600000f1"}},
        {{"read-model"}, 0, "camera 1: model D-AF-IR-25Hz (variant 3)", {"ff0190600000f1"}},
        {{"set-model", "8"},
         0,
         "camera 1: model BL-IR-30Hz (variant 8)",
         {"ff0190660800ff", "ff0190600000f1"}},
        {{"read-info"}, 0, "camera 1: HW Version 1.1.0", {"ff0190400000d1", "ff0190500000e1"}},
        {{"set-hw", "--hw", "12", "--lens", "3", "--etc", "4"},
         0,
         "sent H/W 12, Lens 3, etc 4",
         {"ff0190440c00e1", "ff01905534001a"}},
        {{"read-info"}, 0, "camera 1: HW Version 12.3.4", {"ff0190400000d1", "ff0190500000e1"}},
        {{"set-box", "25"}, 0, "sent BOX variant BOX-25Hz", {"ff0190660100f8"}},
        {{"indoor"}, 0, "sent INDOOR", {"ff017e09000088"}},
        {{"outdoor"}, 0, "sent OUTDOOR", {"ff017e09010089"}},
        {{"camera-reset"}, 0, "sent RESET", {"ff017e1a000099"}},
        {{"af"}, 0, "sent AF", {"ff017e2e0000ad"}},
        {{"quick-af"}, 0, "sent Quick AF", {"ff017e2a0000a9"}},
        {{"shading"}, 0, "sent Shading", {"ff017e1e00009d"}},
        // No camera 2 on the bus: camsim's camera ignores the frames, nobody answers.
        {{"--id", "2", "read-info"}, 6, "Camera 2 did not answer Read Info", {}},
        {{"--id", "2", "read-model"}, 6, "Camera 2 does not answer Read Version", {}},
    };
    std::vector<std::string> expected;
    for (const Row& row : rows) {
        SCOPED_TRACE(row.arguments.join(' ').toStdString());
        const CliRun run = OnPort(row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
        EXPECT_NE((row.exitCode == 0 ? run.out : run.err).find(row.printed), std::string::npos)
            << run.out << run.err;
        expected.insert(expected.end(), row.frames.begin(), row.frames.end());
        EXPECT_EQ(Commands(expected.size()), expected);
    }
}

TEST_F(DirectCliTest, PortFailuresNameTheDeviceAndHaveTheirOwnExitCode) {
    WriteImage(Path("R2460AF_V2.bin"), 20 * 1024, 3);
    std::ofstream(Path("R2460AF_VE.bin")).close();
    std::filesystem::create_directory(Path("R2460AF_VD.bin"));
    // A second opener of the camsim line: the CLI finds the port busy.
    CSerialPort holder;
    ASSERT_TRUE(holder.Open(camsim_.Device(), 19200, 0)) << holder.LastError();
    const QString pty = QString::fromStdString(camsim_.Device());
    const struct Case {
        QStringList arguments;
        int exitCode;
        std::string message;
    } cases[] = {
        {{"--port", "/dev/kestrune-no-such-port", "version"},
         8,
         "/dev/kestrune-no-such-port does not exist"},
        {{"--port", "/dev/null", "read-info"}, 9, "/dev/null is not a serial port"},
        {{"--port", pty, "version"}, 10, camsim_.Device() + " is busy"},
        // Images are refused before the port is opened.
        {{"--port", pty, "upgrade", "R2460AF_VE.bin"}, 3, "is empty"},
        {{"--port", pty, "upgrade", "R2460AF_VD.bin"}, 3, "is not a firmware image file"},
        {{"read-info"}, 2, "read-info works on a local serial port only"},
        {{"--dvr", "127.0.0.1", "indoor"}, 2, "instead of --dvr"},
        {{"version"}, 2, "--dvr HOST[:PORT] or --port DEVICE"},
        {{"--port", pty, "--id", "1", "--id", "2", "af"}, 2, "one --id"},
        {{"--port", pty, "set-model", "D-99Hz"}, 2, "not a model variant"},
        {{"--port", pty, "set-hw", "--hw", "101", "--lens", "0", "--etc", "0"}, 2, "--hw"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arguments.join(' ').toStdString());
        const CliRun run = Cli(c.arguments);
        EXPECT_EQ(run.exitCode, c.exitCode) << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
    }
    holder.Close();

    // The adapter pulled out mid-upgrade: the camsim end of the line goes away.
    QProcess cli;
    cli.setWorkingDirectory(dir_.path());
    cli.start(KES_CLI_PATH, {"--port", pty, "upgrade", "R2460AF_V2.bin"});
    QByteArray out;
    ASSERT_TRUE(WaitUntil(
        [&] {
            out += cli.readAllStandardOutput();
            return out.contains("in progress") || cli.state() == QProcess::NotRunning;
        },
        kRunMs))
        << out.toStdString() << cli.readAllStandardError().toStdString();
    camsim_.Process().Kill();
    ASSERT_TRUE(cli.state() == QProcess::NotRunning || cli.waitForFinished(kRunMs));
    EXPECT_EQ(cli.exitCode(), 11);
    const std::string err = cli.readAllStandardError().toStdString();
    EXPECT_NE(err.find(camsim_.Device() + " hung up"), std::string::npos) << err;
    EXPECT_NE(err.find("the upgrade stopped after block "), std::string::npos) << err;
}

TEST_F(DirectCliTest, InterruptClosesThePort) {
    WriteImage(Path("R2460AF_V2.bin"), 20 * 1024, 3);
    QProcess cli;
    cli.setWorkingDirectory(dir_.path());
    cli.start(KES_CLI_PATH,
              {"--port", QString::fromStdString(camsim_.Device()), "upgrade", "R2460AF_V2.bin"});
    QByteArray out;
    ASSERT_TRUE(WaitUntil(
        [&] {
            out += cli.readAllStandardOutput();
            return out.contains("in progress") || cli.state() == QProcess::NotRunning;
        },
        kRunMs))
        << out.toStdString() << cli.readAllStandardError().toStdString();
    ASSERT_EQ(cli.state(), QProcess::Running) << out.toStdString();
    // The first Ctrl-C during an upgrade only warns; the second stops.
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    QByteArray err;
    ASSERT_TRUE(WaitUntil(
        [&] {
            err += cli.readAllStandardError();
            return err.contains("Press Ctrl-C again");
        },
        kRunMs))
        << err.toStdString();
    EXPECT_EQ(cli.state(), QProcess::Running);
    ::kill(static_cast<pid_t>(cli.processId()), SIGINT);
    ASSERT_TRUE(cli.waitForFinished(kRunMs));
    EXPECT_EQ(cli.exitCode(), 130);
    err += cli.readAllStandardError();
    EXPECT_NE(err.toStdString().find("the port is closed"), std::string::npos);
    // Closed for good: the next opener gets the port.
    CSerialPort next;
    EXPECT_TRUE(next.Open(camsim_.Device(), 19200, 0)) << next.LastError();
}

// --- cameras that answer late, on the local port in real time ---

// A row: a kestrune-camsim bus of its own on the port, a run of kestrune-cli on it.
struct LateCameraRow {
    const char* name;
    const char* camera;
    QStringList arguments;
    int exitCode;
    const char* printed;  // on standard output for exit code 0, else on standard error
};

void PrintTo(const LateCameraRow& r, std::ostream* os) { *os << r.name; }

class DirectLateCameraTest : public ::testing::TestWithParam<LateCameraRow> {
  protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::string error;
        ASSERT_TRUE(camsim_.Start({GetParam().camera}, dir_.path().toStdString(), &error)) << error;
    }

    QTemporaryDir dir_;
    CameraSimulator camsim_;
};

// Each wait for an answer with the answer inside and just outside it, as far as real time on
// a loaded machine allows (the exact edges are tried in virtual time:
// tests/cli/AnswerWindowTest.cpp for the version reads, tests/camera/AnswerWindowTest.cpp for the
// service commands): 100 ms per ID of a scan, 20 looks of 100 ms for a version read (also the
// scan's second ask); the port's pauses for the service answers: 400 ms after 90 60, 500 ms after
// 90 40 and 300 ms after 90 50 (sent 200 ms after it).
const LateCameraRow kLateCameras[] = {
    {"scan window inside",
     "id=1,type=M,version-delay=60",
     {"scan", "--from", "1", "--to", "1"},
     0,
     "camera 1: type M"},
    // Outside, it is heard while the scan listens after the last ID, and asked again.
    {"scan window outside",
     "id=1,type=M,version-delay=200",
     {"scan", "--from", "1", "--to", "1"},
     0,
     "camera 1: type M"},
    {"scan re-ask inside",
     "id=1,type=M,version-delay=20/1700",
     {"scan", "--from", "1", "--to", "1"},
     0,
     "camera 1: type M"},
    {"scan re-ask outside",
     "id=1,type=M,version-delay=20/2400",
     {"scan", "--from", "1", "--to", "1"},
     6,
     "A version text came that no ID gave again when asked alone"},
    {"version inside",
     "id=1,type=M,version-delay=1700",
     {"version"},
     0,
     "camera 1: Main - v1.2.3 ,   Loader - v1.0.4M"},
    {"version outside",
     "id=1,type=M,version-delay=2400",
     {"version"},
     6,
     "Camera 1 does not answer"},
    {"read-model inside",
     "id=1,type=M,model=3,service-delay=300",
     {"read-model"},
     0,
     "camera 1: model D-AF-IR-25Hz (variant 3)"},
    {"read-model outside",
     "id=1,type=M,model=3,service-delay=550",
     {"read-model"},
     6,
     "Camera 1 did not answer Read Model"},
    {"set-model read-back inside",
     "id=1,type=M,service-delay=300",
     {"set-model", "D-IR-25Hz(AF)"},
     0,
     "camera 1: model D-AF-IR-25Hz (variant 3)"},
    {"read-info, H/W inside",
     "id=1,type=M,service-delay=350/0",
     {"read-info"},
     0,
     "camera 1: HW Version 1.1.0"},
    {"read-info, H/W outside",
     "id=1,type=M,service-delay=650/0",
     {"read-info"},
     6,
     "Camera 1 did not answer Read Info"},
    {"read-info, Lens inside",
     "id=1,type=M,service-delay=0/180",
     {"read-info"},
     0,
     "camera 1: HW Version 1.1.0"},
    {"read-info, Lens outside",
     "id=1,type=M,service-delay=0/450",
     {"read-info"},
     6,
     "Camera 1 answered only part of Read Info (\"1.\")"},
    // Every answer of the download 90 ms late: each step takes its answer.
    {"upgrade of a camera answering at 90 ms",
     "id=1,type=M,reply-delay=90",
     {"--trace", "upgrade", "R2460AF_V2.bin"},
     0,
     "Firmware upgrade is complete!"},
};

TEST_P(DirectLateCameraTest, AnswersWithinTheWindowAreTaken) {
    const LateCameraRow& row = GetParam();
    WriteImage((dir_.path() + "/R2460AF_V2.bin").toStdString(), 2 * 1024, 5);
    const CliRun run = RunCliProcess(
        QStringList{"--port", QString::fromStdString(camsim_.Device())} + row.arguments,
        dir_.path(), nullptr, kRunMs);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
    const std::string& printed = row.exitCode == 0 ? run.out : run.err;
    EXPECT_NE(printed.find(row.printed), std::string::npos) << run.out << run.err;
    if (row.arguments.contains("--trace")) {
        const std::string handshake1 = "send  (7) FF 01 90 10 00 00 A1";
        const size_t first = run.err.find(handshake1);
        EXPECT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(handshake1, first + 1), std::string::npos)
            << "a step was sent again: " << run.err;
        const auto received = camsim_.WaitForImage(kLineMs);
        ASSERT_TRUE(received);
        EXPECT_TRUE(received->accepted);
    }
}

INSTANTIATE_TEST_SUITE_P(AnswerWindows, DirectLateCameraTest, ::testing::ValuesIn(kLateCameras),
                         test::RowName());

// A fake device tree: USB and ACM adapters, an on-board port whose controller is a platform
// placeholder, and a virtual terminal without a device.
TEST(DirectCommands, PortsAreListedAsTheSortedPortListShowsThem) {
    namespace fs = std::filesystem;
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const fs::path root = dir.path().toStdString();
    const auto device = [&](const std::string& tty, const std::string& bus) {
        const fs::path controller = root / "sys/devices" / tty;
        fs::create_directories(controller);
        fs::create_directories(root / "sys/bus" / bus);
        fs::create_directory_symlink(root / "sys/bus" / bus, controller / "subsystem");
        fs::create_directories(root / "sys/class/tty" / tty);
        fs::create_directory_symlink(controller, root / "sys/class/tty" / tty / "device");
    };
    device("ttyUSB2", "usb-serial");
    device("ttyUSB10", "usb-serial");
    device("ttyacm0", "usb");
    device("ttyS0", "platform");
    fs::create_directories(root / "sys/class/tty/tty1");
    EXPECT_EQ(cli::ListedPorts(root.string()),
              (std::vector<std::string>{"/dev/ttyacm0", "/dev/ttyUSB10", "/dev/ttyUSB2"}));
    EXPECT_TRUE(cli::ListedPorts((root / "nothing").string()).empty());

    // The program lists the same as this system's list.
    QProcess ports;
    ports.start(KES_CLI_PATH, {"ports"});
    ASSERT_TRUE(ports.waitForFinished(kRunMs));
    EXPECT_EQ(ports.exitCode(), 0);
    std::string expected;
    for (const auto& name : cli::ListedPorts()) expected += name + "\n";
    EXPECT_EQ(ports.readAllStandardOutput().toStdString(), expected);
    if (expected.empty()) {
        EXPECT_NE(ports.readAllStandardError().toStdString().find("no serial ports"),
                  std::string::npos);
    }
}

TEST(DirectCommands, ModelVariantsByCaptionOrIndex) {
    const struct {
        const char* text;
        std::optional<int> variant;
    } cases[] = {{"D-30Hz(AF)", 0},  {"d-ir-25hz(af)", 3},      {"BM-25Hz(BL-IR-25Hz)", 9},
                 {"7", 7},           {"10", std::nullopt},      {"D-IR-25Hz", std::nullopt},
                 {"", std::nullopt}, {"BM-30Hz(BL-IR-30Hz)", 8}};
    for (const auto& c : cases) EXPECT_EQ(cli::ParseModelVariant(c.text), c.variant) << c.text;
}

}  // namespace
}  // namespace kes::e2e
