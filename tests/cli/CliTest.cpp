// kestrune-cli run as a process against a kestrune-dvrd process: the cameras are simulated in
// the daemon, or by a kestrune-camsim process on a pseudo-terminal that the daemon bridges.

#include <gtest/gtest.h>
#include <signal.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <fstream>

#include "E2eSupport.h"

namespace kes::e2e {
namespace {

constexpr char kPassword[] = "24680";
constexpr int kRunMs = 60000;  // bound of one run; an upgrade of two blocks takes about 10 s

struct CliRun {
    int exitCode = -1;
    std::string out;
    std::string err;
};

class CliTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() {
        static int argc = 1;
        static char name[] = "kes_cli_test";
        static char* argv[] = {name, nullptr};
        if (!QCoreApplication::instance()) new QCoreApplication(argc, argv);
    }

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::string error;
        ASSERT_TRUE(camsim_.Start({"id=1,type=B,form=A"}, dir_.path().toStdString(), &error))
            << error;
        ASSERT_TRUE(dvrd_.Start(
            dir_.path().toStdString(), "admin", kPassword,
            {{2, "", {"id=1,type=B,form=A", "id=2,type=B,silent"}}, {3, camsim_.Device(), {}}},
            &error))
            << error;
    }

    QString DvrAddress() const { return QString("127.0.0.1:%1").arg(dvrd_.Port()); }

    // Runs kestrune-cli with the DVR's address and key first; the password from the
    // environment, the known-DVRs file in the test's folder.
    CliRun Cli(QStringList arguments, const char* password = kPassword, bool withDvr = true) {
        if (withDvr) {
            QStringList head{"--dvr", DvrAddress()};
            if (!arguments.contains("--dvr-fingerprint"))
                head << "--dvr-fingerprint" << QString::fromStdString(dvrd_.Fingerprint());
            arguments = head + arguments;
        }
        QProcess cli;
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir_.path());
        env.insert("KESTRUNE_PASSWORD", password);
        env.remove("KESTRUNE_DVR_PASSWORD");
        cli.setProcessEnvironment(env);
        cli.setWorkingDirectory(dir_.path());
        cli.start(KES_CLI_PATH, arguments);
        CliRun run;
        if (!cli.waitForFinished(kRunMs)) {
            cli.kill();
            cli.waitForFinished();
        } else {
            run.exitCode = cli.exitCode();
        }
        run.out = cli.readAllStandardOutput().toStdString();
        run.err = cli.readAllStandardError().toStdString();
        return run;
    }

    std::string Path(const char* name) const { return (dir_.path() + "/" + name).toStdString(); }

    QTemporaryDir dir_;
    CameraSimulator camsim_;
    DvrDaemon dvrd_;
};

TEST_F(CliTest, UpgradesThroughTheDaemonAndTheSimulatorKeepsTheSameBytes) {
    const auto image = WriteImage(Path("R2460B_V02.bin"), 2500, 7);
    ASSERT_FALSE(image.empty());
    const CliRun run = Cli({"--dvr-port", "COM3", "--trace", "upgrade", "R2460B_V02.bin"});
    ASSERT_EQ(run.exitCode, 0) << run.out << run.err;
    EXPECT_NE(run.out.find("camera 1: Main - v1.2.3 ,   Loader - v1.0.4B"), std::string::npos);
    EXPECT_NE(run.out.find("Firmware upgrade is complete!"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("progress 100%"), std::string::npos);
    // The trace shows the header frame with the length (2500 = 0x0009C4) and the camera's bytes.
    EXPECT_NE(run.err.find("send  (7) FF 01 58 00 09 C4 26"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("recv"), std::string::npos);
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << "the password leaked into the trace";

    const auto received = camsim_.WaitForImage(5000);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->accepted);
    EXPECT_EQ(received->address, 0x4000u);
    EXPECT_EQ(ReadFileBytes(received->file), image);
}

TEST_F(CliTest, VersionPrintsTheTextAndTheCameraType) {
    const CliRun run = Cli({"version"});
    ASSERT_EQ(run.exitCode, 0) << run.err;
    EXPECT_NE(run.out.find("camera 1: Main - v1.2.3 ,   Loader - v1.0.4B"), std::string::npos);
    EXPECT_NE(run.out.find("camera type: 1 (B)"), std::string::npos) << run.out;
}

TEST_F(CliTest, FailuresEndWithTheirExitCodeAndAMessage) {
    WriteImage(Path("R2460B_V02.bin"), 100, 1);
    WriteImage(Path("R2460AF_V2.bin"), 100, 2);
    struct Case {
        const char* what;
        QStringList arguments;
        const char* password;
        bool withDvr;
        int exitCode;
        const char* message;
    } cases[] = {
        {"unknown option", {"--bogus", "version"}, kPassword, true, 2, "bogus"},
        {"no subcommand", {}, kPassword, true, 2, "subcommand"},
        {"revision 3", {"--rev", "3", "version"}, kPassword, true, 2, "--rev"},
        {"no --dvr", {"version"}, kPassword, false, 2, "--dvr"},
        {"upgrade without a file", {"upgrade"}, kPassword, true, 2, "FILE"},
        {"several cameras on a coax channel",
         {"--dvr-port", "CoC", "--id", "1", "--id", "2", "upgrade", "R2460B_V02.bin"},
         kPassword,
         true,
         2,
         "one channel per run"},
        {"missing file", {"upgrade", "nothere.bin"}, kPassword, true, 3, "Cannot read"},
        {"file for another model",
         {"upgrade", "R2460AF_V2.bin"},
         kPassword,
         true,
         3,
         "Camera model is R2460B."},
        {"wrong password", {"version"}, "11111", true, 4, "login refused: wrong user or password"},
        {"another DVR key than the one given",
         {"--dvr-fingerprint", "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA", "version"},
         kPassword,
         true,
         4,
         "expected: SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"},
        {"not a fingerprint",
         {"--dvr-fingerprint", "AB:CD", "version"},
         kPassword,
         true,
         2,
         "is not a DVR fingerprint"},
        {"port the DVR lacks",
         {"--dvr-port", "COM1", "version"},
         kPassword,
         true,
         5,
         "Fail to Open Serial Port"},
        {"silent camera",
         {"--id", "2", "upgrade", "R2460B_V02.bin"},
         kPassword,
         true,
         6,
         "does not answer"},
    };
    for (const auto& c : cases) {
        const CliRun run = Cli(c.arguments, c.password, c.withDvr);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
    }
}

// Input refused before the DVR is reached: the daemon sees no client, so no camera a frame.
TEST_F(CliTest, RefusesBadInputBeforeConnecting) {
    const QString port = QString::number(dvrd_.Port());
    struct Case {
        const char* what;
        QStringList arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {"--dvr far too long",
         {"--dvr", QString(100000, 'a') + ":" + port, "version"},
         2,
         "is not HOST"},
        {"--dvr port out of range", {"--dvr", "[::1]:99999", "version"}, 2, "is not HOST"},
        {"--dvr port 0", {"--dvr", "127.0.0.1:0", "version"}, 2, "is not HOST"},
        {"user name longer than the link takes",
         {"--dvr", "127.0.0.1:" + port, "--user", QString(65, 'u'), "version"},
         2,
         "user name"},
    };
    for (const auto& c : cases) {
        const bool hasDvr = c.arguments.contains("--dvr");
        const CliRun run = Cli(c.arguments, kPassword, !hasDvr);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
    }
    EXPECT_EQ(dvrd_.Process().Text(ChildProcess::Stream::Err).find(": connected"),
              std::string::npos)
        << dvrd_.Process().Text(ChildProcess::Stream::Err);
}

TEST_F(CliTest, UnknownDvrKeyIsRefusedWithoutATerminalAndPinnedOnlyWhenAccepted) {
    const QString known = dir_.path() + "/kestrune/known_dvrs";
    CliRun run = Cli({"--dvr", DvrAddress(), "version"}, kPassword, false);
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_NE(run.err.find("unknown key " + dvrd_.Fingerprint()), std::string::npos) << run.err;
    EXPECT_FALSE(QFile::exists(known));

    run = Cli({"--dvr", DvrAddress(), "--accept-new-dvr-key", "version"}, kPassword, false);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    // Pinned now: the next run needs neither option, and names no key.
    run = Cli({"--dvr", DvrAddress(), "version"}, kPassword, false);
    EXPECT_EQ(run.exitCode, 0) << run.err;
    EXPECT_EQ(run.err.find("SHA256:"), std::string::npos) << run.err;
    QFile file(known);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_TRUE(file.readAll().contains(QByteArray::fromStdString(dvrd_.Fingerprint())));
}

TEST_F(CliTest, InterruptClosesThePortAndLogsOut) {
    WriteImage(Path("R2460B_V02.bin"), 20 * 1024, 3);
    QProcess cli;
    auto env = QProcessEnvironment::systemEnvironment();
    env.insert("KESTRUNE_PASSWORD", kPassword);
    cli.setProcessEnvironment(env);
    cli.setWorkingDirectory(dir_.path());
    cli.start(KES_CLI_PATH, {"--dvr", DvrAddress(), "--dvr-fingerprint",
                             QString::fromStdString(dvrd_.Fingerprint()), "--dvr-port", "COM3",
                             "upgrade", "R2460B_V02.bin"});
    QByteArray out;
    ASSERT_TRUE(WaitUntil(
        [&] {
            out += cli.readAllStandardOutput();
            return out.contains("in progress");
        },
        kRunMs))
        << out.toStdString() << cli.readAllStandardError().toStdString();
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
    ASSERT_TRUE(cli.waitForFinished(10000));
    EXPECT_EQ(cli.exitCode(), 130);
    err += cli.readAllStandardError();
    EXPECT_NE(err.toStdString().find("DVR logged out"), std::string::npos);
    // The daemon saw the port closed and the client leave.
    EXPECT_TRUE(dvrd_.Process().WaitForLine(ChildProcess::Stream::Err, "closed port 3", 5000));
}

}  // namespace
}  // namespace kes::e2e
