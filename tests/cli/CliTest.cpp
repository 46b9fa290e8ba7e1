// kestrune-cli run as a process against a kestrune-dvrd process: the cameras are simulated in
// the daemon, or by a kestrune-camsim process on a pseudo-terminal that the daemon bridges.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <functional>
#include <nlohmann/json.hpp>

#include "CliProcess.h"
#include "E2eSupport.h"
#include "JsonSchemaCheck.h"
#include "camera/ImageChecksum.h"
#include "tests/TestNames.h"

namespace kes::e2e {
namespace {

constexpr char kPassword[] = "24680";
constexpr int kRunMs = 60000;  // bound of one run; an upgrade of two blocks takes about 10 s

class CliTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    void StartUpgradeToCom3(QProcess& cli);

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::string error;
        ASSERT_TRUE(camsim_.Start({"id=1,type=B,form=A"}, dir_.path().toStdString(), &error))
            << error;
        ASSERT_TRUE(
            dvrd_.Start(dir_.path().toStdString(), "admin", kPassword,
                        {{2, "", {"id=1,type=B,form=A", "id=2,type=B,silent", "id=4,type=M"}},
                         {3, camsim_.Device(), {}}},
                        &error, kLightLoginIterations))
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
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir_.path());
        env.insert("KESTRUNE_PASSWORD", password);
        env.remove("KESTRUNE_DVR_PASSWORD");
        return RunCliProcess(arguments, dir_.path(), &env, kRunMs);
    }

    std::string Path(const char* name) const { return (dir_.path() + "/" + name).toStdString(); }

    // The run's JSON report, checked against the published schema; null when it is not one.
    static nlohmann::json Report(const CliRun& run) {
        static const nlohmann::json schema = [] {
            std::ifstream in(KES_JSON_SCHEMA);
            return nlohmann::json::parse(in);
        }();
        const auto doc = nlohmann::json::parse(run.out, nullptr, false);
        if (doc.is_discarded()) {
            ADD_FAILURE() << "not JSON on standard output:\n" << run.out << run.err;
            return nullptr;
        }
        EXPECT_EQ(SchemaProblem(schema, doc), "") << run.out;
        return doc;
    }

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
    // The progress counts the camera's restart before the first block (3 s of the 6): it moves
    // through it, and the time left agrees with it to the end.
    EXPECT_NE(run.out.find("progress 16%, about 5 s left"), std::string::npos) << run.out;
    EXPECT_NE(run.out.find("progress 83%, about 1 s left"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("100%, about"), std::string::npos) << run.out;
    // The trace shows the header frame with the length (2500 = 0x0009C4) and the camera's bytes.
    EXPECT_NE(run.err.find("send  (7) FF 01 58 00 09 C4 26"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("recv"), std::string::npos);
    EXPECT_EQ(run.err.find(kPassword), std::string::npos) << "the password leaked into the trace";

    const auto received = camsim_.WaitForImage(kRunMs);
    ASSERT_TRUE(received);
    EXPECT_TRUE(received->accepted);
    EXPECT_EQ(received->address, 0x4000u);
    EXPECT_EQ(ReadFileBytes(received->file), image);
}

// The image's SHA-256 against a sums file beside it or given, or a digest: a file that does not
// match is refused before the DVR is reached; one that matches is said verified and sent.
TEST_F(CliTest, ChecksumsRefuseADamagedImageBeforeConnecting) {
    const auto image = WriteImage(Path("R2460B_V02.bin"), 2500, 7);
    const std::string good = Sha256Hex(image);
    const std::string other(64, 'a');
    const auto sums = [&](const char* name, const std::string& digest) {
        std::ofstream(Path(name)) << digest << " *R2460B_V02.bin\n";
    };
    const struct Row {
        const char* what;
        QStringList arguments;
        std::function<void()> setup;
        int exitCode;
        bool verified;
    } rows[] = {
        {"digest given, another", {"--sha256", QString::fromStdString(other)}, [] {}, 3, false},
        {"sums file given, another",
         {"--sums", "other.sums"},
         [&] { sums("other.sums", other); },
         3,
         false},
        {"SHA256SUMS beside it, another", {}, [&] { sums("SHA256SUMS", other); }, 3, false},
        {"SHA256SUMS beside it, the same", {}, [&] { sums("SHA256SUMS", good); }, 0, true},
    };
    for (const Row& row : rows) {
        std::filesystem::remove(Path("SHA256SUMS"));
        row.setup();
        const CliRun run =
            Cli(QStringList{"--json", "--dvr-port", "COM3", "upgrade", "R2460B_V02.bin"} +
                row.arguments);
        EXPECT_EQ(run.exitCode, row.exitCode) << row.what << "\n" << run.err;
        const auto doc = Report(run);
        if (doc.is_null()) continue;
        ASSERT_EQ(doc["images"].size(), 1u) << row.what;
        EXPECT_EQ(doc["images"][0]["sha256"], good) << row.what;
        EXPECT_EQ(doc["images"][0]["verified"], row.verified) << row.what;
        if (row.exitCode == 0) {
            EXPECT_NE(run.err.find("SHA-256 " + good + ", verified against"), std::string::npos)
                << run.err;
            EXPECT_GT(doc["cameras"][0]["expected_seconds"], 0) << row.what;
            EXPECT_GT(doc["cameras"][0]["actual_seconds"], 0) << row.what;
            const auto received = camsim_.WaitForImage(kRunMs);
            ASSERT_TRUE(received) << row.what;
            EXPECT_EQ(ReadFileBytes(received->file), image) << row.what;
        } else {
            EXPECT_NE(run.err.find("Expected: " + other), std::string::npos) << run.err;
            EXPECT_NE(run.err.find(good), std::string::npos) << run.err;
            EXPECT_TRUE(doc["cameras"].empty()) << row.what;
            EXPECT_EQ(dvrd_.Process().Text(ChildProcess::Stream::Err).find(": connected"),
                      std::string::npos)
                << row.what << ": the DVR was reached";
        }
    }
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
        // Last: a wrong password makes the next login from this address wait a while.
        {"wrong password", {"version"}, "11111", true, 4, "login refused: wrong user or password"},
    };
    for (const auto& c : cases) {
        const CliRun run = Cli(c.arguments, c.password, c.withDvr);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.what << "\n" << run.err;
    }
}

// The default password from a settings file others may read: used, with the same warning as
// a password file's.
TEST_F(CliTest, WarnsOfADefaultPasswordOthersMayRead) {
    const std::string conf = Path("kestrune") + "/kestrune.conf";
    std::filesystem::create_directories(Path("kestrune"));
    std::ofstream(conf) << "[dvr]\ndefault_password=24680\n";
    for (const mode_t mode : {0644, 0600}) {
        ASSERT_EQ(chmod(conf.c_str(), mode), 0);
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir_.path());
        env.remove("KESTRUNE_PASSWORD");
        env.remove("KESTRUNE_DVR_PASSWORD");
        const CliRun run = RunCliProcess({"--dvr", DvrAddress(), "--dvr-fingerprint",
                                          QString::fromStdString(dvrd_.Fingerprint()), "version"},
                                         dir_.path(), &env, kRunMs);
        EXPECT_EQ(run.exitCode, 0) << run.err;
        EXPECT_EQ(run.err.find("holds the DVR password (default_password) and is readable by its "
                               "group or by others: chmod 600 '" +
                               conf + "'") != std::string::npos,
                  mode == 0644)
            << run.err;
    }
}

// Input refused before the DVR is reached: the daemon sees no client, so no camera a frame.
TEST_F(CliTest, RefusesBadInputBeforeConnecting) {
    WriteImage(Path("R2460B_V02.bin"), 100, 1);
    std::ofstream(Path("R2460B_V0E.bin")).close();
    std::filesystem::create_directory(Path("R2460B_V0D.bin"));
    ASSERT_EQ(::mkfifo(Path("R2460B_V0P.bin").c_str(), 0600), 0);
    std::ofstream(Path("R2460B_V0L.bin")).close();
    std::filesystem::resize_file(Path("R2460B_V0L.bin"), 16 * 1024 * 1024);  // sparse
    const QString port = QString::number(dvrd_.Port());
    struct Case {
        const char* what;
        QStringList arguments;
        int exitCode;
        const char* message;
    } cases[] = {
        {"empty image", {"upgrade", "R2460B_V0E.bin"}, 3, "is empty"},
        {"a folder", {"upgrade", "R2460B_V0D.bin"}, 3, "is not a firmware image file"},
        {"a pipe", {"upgrade", "R2460B_V0P.bin"}, 3, "is not a firmware image file"},
        {"16 MiB", {"upgrade", "R2460B_V0L.bin"}, 3, "too large"},
        {"empty loader",
         {"upgrade", "R2460B_V02.bin", "--loader", "R2460B_V0E.bin"},
         3,
         "is empty"},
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

TEST_F(CliTest, ScanListsExactlyTheCamerasThatAnswer) {
    // Bus COM2: cameras 1 (B) and 4 (M) answer, camera 2 is silent.
    struct Case {
        const char* what;
        QStringList range;
        int exitCode;
        std::vector<int> ids;
    } cases[] = {
        {"cameras among silent IDs", {"--from", "1", "--to", "5"}, 0, {1, 4}},
        {"no camera in the range", {"--from", "5", "--to", "8"}, 6, {}},
    };
    for (const auto& c : cases) {
        const CliRun run = Cli(QStringList{"--json", "scan"} + c.range);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        const auto doc = Report(run);
        if (doc.is_null()) continue;
        std::vector<int> ids;
        for (const auto& camera : doc["cameras"]) ids.push_back(camera["id"]);
        EXPECT_EQ(ids, c.ids) << c.what;
        if (c.ids.empty()) continue;
        // The list for a person, on standard error beside the report.
        EXPECT_NE(run.err.find("camera 1: type B, main 1.2.3, loader 1.0.4B"), std::string::npos)
            << run.err;
        EXPECT_NE(run.err.find("camera 4: type M"), std::string::npos) << run.err;
    }
}

TEST_F(CliTest, JsonReportFollowsItsSchemaForSuccessAndEachFailure) {
    WriteImage(Path("R2460B_V02.bin"), 100, 1);
    struct Case {
        const char* what;
        QStringList arguments;
        const char* password;
        int exitCode;
        int cameraExitCode;  // of the one camera reported; -1: none is
    } cases[] = {
        {"version", {"--json", "version"}, kPassword, 0, 0},
        // The global options are taken after the command too.
        {"upgrade", {"upgrade", "R2460B_V02.bin", "--json"}, kPassword, 0, 0},
        {"file refused", {"upgrade", "nothere.bin"}, kPassword, 3, -1},
        {"port not opened", {"--dvr-port", "COM1", "version"}, kPassword, 5, -1},
        {"camera silent", {"--id", "2", "upgrade", "R2460B_V02.bin"}, kPassword, 6, 6},
        // Options refused as they are read: bad usage, and still the one document.
        {"option out of range", {"--id", "0", "version"}, kPassword, 2, -1},
        {"unknown option", {"scan", "--no-such-option"}, kPassword, 2, -1},
        {"option of another command", {"version", "--loader", "x.bit"}, kPassword, 2, -1},
        // Last: a wrong password makes the next login from this address wait a while.
        {"login refused", {"version"}, "11111", 4, -1},
    };
    for (const auto& c : cases) {
        QStringList arguments = c.arguments;
        if (!arguments.contains("--json")) arguments.prepend("--json");
        const CliRun run = Cli(arguments, c.password);
        EXPECT_EQ(run.exitCode, c.exitCode) << c.what << "\n" << run.err;
        const auto doc = Report(run);
        if (doc.is_null()) continue;
        EXPECT_EQ(doc["exit_code"], c.exitCode) << c.what;
        if (c.cameraExitCode < 0) {
            EXPECT_TRUE(doc["cameras"].empty()) << c.what;
            EXPECT_TRUE(doc["error"].is_string() || doc["links"][0]["error"].is_string()) << c.what;
            if (c.exitCode == 2) {
                EXPECT_TRUE(doc["error"].is_string()) << c.what;
                EXPECT_TRUE(doc["links"].empty()) << c.what;
            }
            continue;
        }
        ASSERT_EQ(doc["cameras"].size(), 1u) << c.what;
        const auto& camera = doc["cameras"][0];
        EXPECT_EQ(camera["exit_code"], c.cameraExitCode) << c.what;
        EXPECT_EQ(camera["dvr"], DvrAddress().toStdString()) << c.what;
        EXPECT_EQ(camera["port"], "COM2") << c.what;
        if (c.cameraExitCode == 0) {
            EXPECT_EQ(camera["main_version"], "1.2.3") << c.what;
        }
    }
}

TEST_F(CliTest, InventoryRunsEveryDvrAndNamesTheOneThatFailed) {
    {
        std::ofstream(Path("other.pw")) << "secret\n";
        std::ofstream inventory(Path("sites.toml"));
        inventory << "[defaults]\nport = \"COM2\"\nids = [1, 4]\n\n"
                  << "[[dvr]]\nname = \"site-a\"\naddress = \"" << DvrAddress().toStdString()
                  << "\"\nfingerprint = \"" << dvrd_.Fingerprint() << "\"\n\n"
                  << "[[dvr]]\nname = \"site-b\"\naddress = \"127.0.0.1:1\"\n"
                  << "password_file = \"other.pw\"\n";
    }
    const CliRun run = Cli({"--json", "--inventory", "sites.toml", "version"}, kPassword, false);
    EXPECT_EQ(run.exitCode, 4) << run.err;
    EXPECT_NE(run.err.find("1 of 2 DVRs failed"), std::string::npos) << run.err;
    EXPECT_NE(run.err.find("[site-a] camera 4: Main"), std::string::npos) << run.err;
    const auto doc = Report(run);
    ASSERT_FALSE(doc.is_null());
    ASSERT_EQ(doc["links"].size(), 2u);
    EXPECT_EQ(doc["links"][0]["name"], "site-a");
    EXPECT_EQ(doc["links"][0]["exit_code"], 0);
    EXPECT_EQ(doc["links"][1]["name"], "site-b");
    EXPECT_EQ(doc["links"][1]["exit_code"], 4);
    EXPECT_EQ(doc["cameras"].size(), 2u);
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

// kestrune-cli upgrading the camera on COM3 with a 20-block image, once the transfer runs.
void CliTest::StartUpgradeToCom3(QProcess& cli) {
    WriteImage(Path("R2460B_V02.bin"), 20 * 1024, 3);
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
}

TEST_F(CliTest, ALostDvrSaysWhereTheUpgradeStopped) {
    QProcess cli;
    ASSERT_NO_FATAL_FAILURE(StartUpgradeToCom3(cli));
    dvrd_.Process().Kill();
    ASSERT_TRUE(cli.waitForFinished(kRunMs));
    EXPECT_EQ(cli.exitCode(), 7);
    const std::string err = cli.readAllStandardError().toStdString();
    EXPECT_NE(err.find("The DVR connection was lost after block "), std::string::npos) << err;
    EXPECT_NE(err.find(" of 20."), std::string::npos) << err;
}

// The device behind the DVR's port goes (here the simulator's pseudo-terminal; in the field a
// device server): the DVR stays, and says so, and so does the message.
TEST_F(CliTest, AFailedDvrPortIsNotALostDvr) {
    QProcess cli;
    ASSERT_NO_FATAL_FAILURE(StartUpgradeToCom3(cli));
    camsim_.Process().Kill();
    ASSERT_TRUE(cli.waitForFinished(kRunMs));
    EXPECT_EQ(cli.exitCode(), 7);
    const std::string err = cli.readAllStandardError().toStdString();
    EXPECT_NE(err.find("The DVR's port COM3 failed after block "), std::string::npos) << err;
    EXPECT_NE(err.find("(the DVR says: port 3: "), std::string::npos) << err;
    EXPECT_EQ(err.find("connection was lost"), std::string::npos) << err;
}

// A port another client holds: the refusal names the holder, as the DVR does, on standard
// error and in the JSON report.
TEST_F(CliTest, ABusyDvrPortNamesItsHolder) {
    QProcess holder;
    ASSERT_NO_FATAL_FAILURE(StartUpgradeToCom3(holder));
    const CliRun run = Cli({"--json", "--dvr-port", "COM3", "version"});
    holder.kill();
    holder.waitForFinished(kRunMs);
    EXPECT_EQ(run.exitCode, 5) << run.err;
    const std::string named = "port 3 is in use by link client 127.0.0.1:";
    EXPECT_NE(run.err.find("Fail to Open Serial Port (#ERR_DEV_BUSY): " + named), std::string::npos)
        << run.err;
    const auto doc = Report(run);
    ASSERT_FALSE(doc.is_null());
    ASSERT_EQ(doc["links"].size(), 1u);
    EXPECT_NE(doc["links"][0]["error"].get<std::string>().find(named), std::string::npos)
        << run.out;
}

TEST_F(CliTest, InterruptClosesThePortAndLogsOut) {
    QProcess cli;
    ASSERT_NO_FATAL_FAILURE(StartUpgradeToCom3(cli));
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
    EXPECT_NE(err.toStdString().find("DVR logged out"), std::string::npos);
    // The daemon saw the port closed and the client log out (not a reset of the connection).
    EXPECT_TRUE(dvrd_.Process().WaitForLine(ChildProcess::Stream::Err, "closed port 3", 5000));
    EXPECT_TRUE(dvrd_.Process().WaitForLine(ChildProcess::Stream::Err, "): logged out", 5000))
        << dvrd_.Process().Text(ChildProcess::Stream::Err);
}

// --- cameras that answer late, through the whole chain in real time ---

// A row: a kestrune-camsim bus bridged by the daemon as COM3, a run of kestrune-cli on it.
struct LateCameraRow {
    const char* name;
    std::vector<std::string> cameras;
    QStringList arguments;
    int exitCode;
    const char* printed;  // on standard output for exit code 0, else on standard error
    const char* absent = "";
};

void PrintTo(const LateCameraRow& r, std::ostream* os) { *os << r.name; }

class CliLateCameraTest : public ::testing::TestWithParam<LateCameraRow> {
  protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::string error;
        ASSERT_TRUE(camsim_.Start(GetParam().cameras, dir_.path().toStdString(), &error)) << error;
        ASSERT_TRUE(dvrd_.Start(dir_.path().toStdString(), "admin", kPassword,
                                {{3, camsim_.Device(), {}}}, &error, kLightLoginIterations))
            << error;
    }
    CliRun Cli(const QStringList& arguments) {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir_.path());
        env.insert("KESTRUNE_PASSWORD", kPassword);
        return RunCliProcess(
            QStringList{"--dvr", QString("127.0.0.1:%1").arg(dvrd_.Port()), "--dvr-fingerprint",
                        QString::fromStdString(dvrd_.Fingerprint()), "--dvr-port", "COM3"} +
                arguments,
            dir_.path(), &env, kRunMs);
    }

    QTemporaryDir dir_;
    CameraSimulator camsim_;
    DvrDaemon dvrd_;
};

// Each wait for the version text with the text well inside and well outside it: the DVR, the
// pseudo-terminal and the simulator's wake-ups take their share of a window that starts when
// kestrune-cli sends, and a loaded machine running sanitized builds stretches them by hundreds
// of milliseconds, so every answer here is a second or more from an edge (the exact edges are
// tried in virtual time, tests/cli/AnswerWindowTest.cpp): 100 ms per ID of a scan (--wait
// widens it, for the rows that must find the camera), the first ID's 1000 ms as the port
// opens, 20 looks of 100 ms for a version read (after those 1000 ms for the first ID), which
// is also the scan's second ask.
const LateCameraRow kLateCameras[] = {
    {"scan window inside",
     {"id=2,type=B,version-delay=50"},
     {"scan", "--from", "1", "--to", "2", "--wait", "1000"},
     0,
     "camera 2: type B"},
    // Outside, the text is heard while the scan listens after the last ID, and its sender
    // found by asking again with a longer window.
    {"scan window outside",
     {"id=2,type=B,version-delay=1500"},
     {"scan", "--from", "1", "--to", "2"},
     0,
     "camera 2: type B"},
    {"scan re-ask inside",
     {"id=2,type=B,version-delay=20/1000"},
     {"scan", "--from", "1", "--to", "2", "--wait", "1000"},
     0,
     "camera 2: type B"},
    {"scan re-ask outside",
     {"id=2,type=B,version-delay=20/3500"},
     {"scan", "--from", "1", "--to", "2", "--wait", "1000"},
     6,
     "A version text came that no ID gave again when asked alone",
     "camera 2: type B"},
    {"scan, the ID asked as the port opens, inside",
     {"id=1,type=B,version-delay=400"},
     {"scan", "--from", "1", "--to", "1"},
     0,
     "camera 1: type B"},
    // Slower than a version read waits: heard while the scan listens after the last ID, but
    // not given again when asked alone.
    {"scan, the ID asked as the port opens, outside",
     {"id=1,type=B,version-delay=2500"},
     {"scan", "--from", "1", "--to", "1"},
     6,
     "A version text came that no ID gave again when asked alone"},
    {"version after connecting inside",
     {"id=1,type=B,version-delay=1800"},
     {"version"},
     0,
     "camera 1: Main - v1.2.3 ,   Loader - v1.0.4B"},
    {"version after connecting outside",
     {"id=1,type=B,version-delay=4500"},
     {"version"},
     6,
     "Camera 1 does not answer"},
    // Every answer of the download 90 ms late: each step takes its answer, none is sent twice.
    {"upgrade of a camera answering at 90 ms",
     {"id=1,type=B,reply-delay=90"},
     {"--trace", "upgrade", "R2460B_V02.bin"},
     0,
     "Firmware upgrade is complete!"},
};

TEST_P(CliLateCameraTest, AnswersWithinTheWindowAreTaken) {
    const LateCameraRow& row = GetParam();
    WriteImage((dir_.path() + "/R2460B_V02.bin").toStdString(), 2 * 1024, 5);
    const CliRun run = Cli(row.arguments);
    EXPECT_EQ(run.exitCode, row.exitCode) << run.out << run.err;
    const std::string& printed = row.exitCode == 0 ? run.out : run.err;
    EXPECT_NE(printed.find(row.printed), std::string::npos) << run.out << run.err;
    if (*row.absent) {
        EXPECT_EQ(run.out.find(row.absent), std::string::npos) << run.out;
    }
    if (row.arguments.contains("--trace")) {
        const std::string handshake1 = "send  (7) FF 01 90 10 00 00 A1";
        const size_t first = run.err.find(handshake1);
        EXPECT_NE(first, std::string::npos) << run.err;
        EXPECT_EQ(run.err.find(handshake1, first + 1), std::string::npos)
            << "a step was sent again: " << run.err;
        const auto received = camsim_.WaitForImage(kRunMs);
        ASSERT_TRUE(received);
        EXPECT_TRUE(received->accepted);
    }
}

INSTANTIATE_TEST_SUITE_P(AnswerWindows, CliLateCameraTest, ::testing::ValuesIn(kLateCameras),
                         test::RowName());

}  // namespace
}  // namespace kes::e2e
