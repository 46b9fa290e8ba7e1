// The technician's record as kestrune-cli keeps and reads it, against a kestrune-dvrd process
// with simulated cameras: a scan fills the inventory, an upgrade cut by kill -9 is found cut
// short by the next run, and the upgrade run again finishes the camera.

#include <gtest/gtest.h>
#include <signal.h>

#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QTemporaryDir>
#include <algorithm>
#include <nlohmann/json.hpp>

#include "CliProcess.h"
#include "E2eSupport.h"
#include "record/SqliteRecord.h"

namespace kes::e2e {
namespace {

// One constant serves both sides: the daemon is started with it, and Env() hands it to the CLI, so
// no command line below has to carry the password.
constexpr char kPassword[] = "24680";
// Upper bound in milliseconds for a whole CLI run, and for the wait after the kill.
constexpr int kRunMs = 60000;

class RecordCliTest : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { EnsureCoreApplication(); }

    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        std::string error;
        // Cameras answer behind port 2 at ids 1, 2 and 4. The gap at 3 is why a scan from 1 to 4
        // is expected to give three cameras.
        ASSERT_TRUE(dvrd_.Start(dir_.path().toStdString(), "admin", kPassword,
                                {{2, "", {"id=1,type=B,form=A", "id=2,type=M", "id=4,type=B"}}},
                                &error, kLightLoginIterations))
            << error;
    }

    // Points the CLI's settings and record into the test's own folder, so a run neither reads nor
    // changes those of the person running the tests.
    QProcessEnvironment Env() const {
        auto env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir_.path());
        env.insert("KESTRUNE_PASSWORD", kPassword);
        env.insert("KESTRUNE_RECORD", RecordPath());
        return env;
    }
    // No code here creates the tech folder, so a record found there shows that its folder was made
    // during the run.
    QString RecordPath() const { return dir_.path() + "/tech/record.sqlite"; }
    // Both values come from the running daemon, so this works only after SetUp has started it.
    // Placed before the command, --dvr names the DVR to talk to; behind "record cameras" it is a
    // filter.
    QStringList Dvr() const {
        return {"--dvr", QString("127.0.0.1:%1").arg(dvrd_.Port()), "--dvr-fingerprint",
                QString::fromStdString(dvrd_.Fingerprint())};
    }
    CliRun Cli(const QStringList& arguments) {
        const auto env = Env();
        return RunCliProcess(arguments, dir_.path(), &env, kRunMs);
    }
    std::string Path(const char* name) const { return (dir_.path() + "/" + name).toStdString(); }

    // The block the record holds for the running upgrade (its last written), -1 when none.
    int RecordedBlock() {
        // Opens the store anew on each call. Until the CLI has made the file, the open yields
        // nothing and the caller gets -1, the same as for a failed read.
        record::SqliteOpen how;
        // Read-only, because the CLI process is writing the same file while the test polls it.
        how.readOnly = true;
        record::RecordStatus status;
        auto store = record::SqliteRecord::Open(RecordPath().toStdString(), how, &status);
        if (!store) return -1;
        std::vector<record::UpgradeRow> rows;
        // Row 0 is the latest upgrade, as the rows come newest first. A latest row that is no
        // longer running also gives -1.
        if (!store->Upgrades({}, &rows).ok() || rows.empty() ||
            rows[0].state != record::kUpgradeRunning)
            return -1;
        return static_cast<int>(rows[0].block);
    }

    QTemporaryDir dir_;
    DvrDaemon dvrd_;
};

TEST_F(RecordCliTest, AScanFillsTheInventoryAndItsFiltersPickTheCameras) {
    const CliRun scan = Cli(Dvr() + QStringList{"scan", "--from", "1", "--to", "4"});
    ASSERT_EQ(scan.exitCode, 0) << scan.out << scan.err;

    const CliRun all = Cli({"record", "cameras"});
    ASSERT_EQ(all.exitCode, 0) << all.err;
    EXPECT_NE(all.out.find("COM2  1   B     1.2.3"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("COM2  2   M     1.2.3"), std::string::npos) << all.out;
    EXPECT_NE(all.out.find("COM2  4   B"), std::string::npos) << all.out;

    // All three cameras report 1.2.3, so excluding that version leaves 0 and excluding 9.9.9
    // leaves 3. A DVR can be picked by address or by fingerprint; a name that matches nothing
    // gives an empty list, not an error.
    const struct Row {
        QStringList filter;
        size_t cameras;
    } rows[] = {
        {{"--version-not", "1.2.3"}, 0},
        {{"--version-not", "9.9.9"}, 3},
        {{"--dvr", QString("127.0.0.1:%1").arg(dvrd_.Port())}, 3},
        {{"--dvr", QString::fromStdString(dvrd_.Fingerprint())}, 3},
        {{"--dvr", "north gate"}, 0},
    };
    for (const Row& row : rows) {
        const CliRun run = Cli(QStringList{"--json", "record", "cameras"} + row.filter);
        ASSERT_EQ(run.exitCode, 0) << run.err;
        // With exceptions turned off, bad JSON comes back as a discarded value, so the test can
        // fail with the output printed instead of throwing.
        const auto doc = nlohmann::json::parse(run.out, nullptr, false);
        ASSERT_FALSE(doc.is_discarded()) << run.out;
        EXPECT_EQ(doc["cameras"].size(), row.cameras) << row.filter.join(' ').toStdString();
    }

    const CliRun json = Cli({"record", "export", "--json"});
    ASSERT_EQ(json.exitCode, 0) << json.err;
    const auto doc = nlohmann::json::parse(json.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << json.out;
    EXPECT_EQ(doc["kestruneRecord"], 1);
    EXPECT_EQ(doc["cameras"].size(), 3u);
    EXPECT_EQ(doc["readings"].size(), 3u);
    EXPECT_EQ(doc["cameras"][0]["fingerprint"], dvrd_.Fingerprint());
    EXPECT_EQ(doc["cameras"][0]["via"], "cli");

    const CliRun csv = Cli({"record", "export", "--csv"});
    ASSERT_EQ(csv.exitCode, 0) << csv.err;
    EXPECT_EQ(csv.out.rfind("kind,time,dvr,fingerprint,port,", 0), 0u) << csv.out;
    // One header line and three rows, each ended by a line break.
    EXPECT_EQ(std::count(csv.out.begin(), csv.out.end(), '\n'), 4) << csv.out;
}

TEST_F(RecordCliTest, AnUpgradeCutByKillIsCutShortForTheNextRunAndTheRerunFinishesIt) {
    // 5 * 1024 + 100 is 5220 bytes: five full blocks of 1024 and a sixth of 100.
    WriteImage(Path("R2460B_V02.bin"), 5 * 1024 + 100, 9);  // 6 blocks
    // Started by hand and not through Cli(), which returns only when the process has ended; the
    // kill has to come in the middle.
    QProcess cli;
    cli.setProcessEnvironment(Env());
    // The image is given by its bare name, so it is found only from this folder.
    cli.setWorkingDirectory(dir_.path());
    cli.start(KES_CLI_PATH,
              Dvr() + QStringList{"--dvr-port", "COM2", "--id", "1", "upgrade", "R2460B_V02.bin"});
    ASSERT_TRUE(cli.waitForStarted());
    // Cut once the record holds a block reached: the camera is inside its download.
    int block = -1;
    while ((block = RecordedBlock()) < 1) {
        // Ends the test if the CLI stops early; otherwise no block would ever be recorded and the
        // loop would not end.
        ASSERT_EQ(cli.state(), QProcess::Running) << cli.readAllStandardError().toStdString();
        // Serves as the pause between two looks and lets QProcess notice an exit, which the state
        // check above depends on.
        cli.waitForFinished(100);
    }
    ::kill(static_cast<pid_t>(cli.processId()), SIGKILL);
    cli.waitForFinished(kRunMs);

    // SIGKILL leaves the CLI no chance to close its row, so the record still says running. It is
    // this later run that has to tell the upgrade was cut short.
    const CliRun cut = Cli({"record", "upgrades"});
    ASSERT_EQ(cut.exitCode, 0) << cut.err;
    EXPECT_NE(cut.out.find("cut short at block"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find(" of 6"), std::string::npos) << cut.out;
    EXPECT_NE(cut.out.find("1 camera was cut short and not upgraded since"), std::string::npos)
        << cut.out;

    const CliRun again =
        Cli(Dvr() + QStringList{"--dvr-port", "COM2", "--id", "1", "upgrade", "R2460B_V02.bin"});
    ASSERT_EQ(again.exitCode, 0) << again.out << again.err;
    const CliRun both = Cli({"--json", "record", "upgrades"});
    const auto doc = nlohmann::json::parse(both.out, nullptr, false);
    ASSERT_FALSE(doc.is_discarded()) << both.out << both.err;
    ASSERT_EQ(doc["upgrades"].size(), 2u) << both.out;
    EXPECT_EQ(doc["upgrades"][0]["ok"], true);
    EXPECT_EQ(doc["upgrades"][0]["outcome"], "Firmware upgrade is complete!");
    EXPECT_EQ(doc["upgrades"][0]["block"], 6);
    EXPECT_EQ(doc["upgrades"][0]["image"]["size"], 5 * 1024 + 100);
    EXPECT_EQ(doc["upgrades"][1]["state"], "cut short");
    // The CLI may have recorded further blocks between the last look and the kill, so the block
    // read by the test is only a lower bound.
    EXPECT_GE(doc["upgrades"][1]["block"].get<int>(), block);
    EXPECT_EQ(
        doc["upgrades"][1]["outcome"],
        "cut short at block " + std::to_string(doc["upgrades"][1]["block"].get<int>()) + " of 6");
    // The hint goes away once the same camera has a finished upgrade after the cut one.
    const CliRun table = Cli({"record", "upgrades"});
    EXPECT_EQ(table.out.find("not upgraded since"), std::string::npos) << table.out;

    // The daemon kept both from the frames it carried, read over the link.
    const CliRun dvr = Cli(Dvr() + QStringList{"--json", "record", "upgrades"});
    ASSERT_EQ(dvr.exitCode, 0) << dvr.err;
    const auto kept = nlohmann::json::parse(dvr.out, nullptr, false);
    ASSERT_FALSE(kept.is_discarded()) << dvr.out;
    ASSERT_EQ(kept["upgrades"].size(), 2u) << dvr.out;
    EXPECT_EQ(kept["upgrades"][0]["ok"], true) << dvr.out;
    EXPECT_EQ(kept["upgrades"][0]["via"], "link");
    EXPECT_EQ(kept["upgrades"][0]["who"], "admin");
    EXPECT_EQ(kept["upgrades"][0]["id"], 1);
    EXPECT_EQ(kept["upgrades"][1]["state"], "cut short");
    EXPECT_EQ(kept["upgrades"][1]["fingerprint"], dvrd_.Fingerprint());
}

TEST_F(RecordCliTest, NoRecordYetIsSaidAndOffKeepsNone) {
    // Asking for a record that does not exist is an error with an exit code of its own, and
    // reading does not pass for an empty list.
    const CliRun none = Cli({"record", "upgrades"});
    EXPECT_EQ(none.exitCode, 3);
    EXPECT_NE(none.err.find("no record at"), std::string::npos) << none.err;

    auto env = Env();
    // "off" stands where a path would: the scan still succeeds, and no file appears at the usual
    // place.
    env.insert("KESTRUNE_RECORD", "off");
    const CliRun scan = RunCliProcess(Dvr() + QStringList{"scan", "--from", "1", "--to", "1"},
                                      dir_.path(), &env, kRunMs);
    ASSERT_EQ(scan.exitCode, 0) << scan.err;
    EXPECT_FALSE(QFile::exists(RecordPath()));
}

}  // namespace
}  // namespace kes::e2e
