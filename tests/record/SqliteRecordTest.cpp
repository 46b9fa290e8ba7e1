/*
 * Tests the SQLite record against real files, each in a temporary folder of its own. Most tests
 * open a record through OpenAt, write readings, upgrades or leases, and compare the rows that come
 * back. Two tests also edit the file through a raw SQLite connection to give it another schema
 * version before the record opens it. Whether an upgrade's holder is still alive is decided by a
 * function passed in, so no real process is needed.
 */
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "record/Schema.h"
#include "record/SqliteRecord.h"

namespace kes::record {
namespace {

// Declare it before the record in a test: locals are destroyed in reverse order, so the database
// is closed before its folder is deleted.
class TempFolder {
  public:
    TempFolder() {
        char name[] = "/tmp/kes-record-XXXXXX";
        path_ = mkdtemp(name);
    }
    ~TempFolder() { std::filesystem::remove_all(path_); }
    std::string File(const char* name) const { return path_ + "/" + name; }

  private:
    std::string path_;
};

// Gone and Alive ignore the holder's name and give one fixed answer, which decides the fate of
// every row still running at open.
bool Gone(const std::string&) { return false; }
bool Alive(const std::string&) { return true; }

// A failed open is reported here but the pointer is still returned, so callers that use it assert
// it first.
std::unique_ptr<SqliteRecord> OpenAt(const std::string& path, bool (*alive)(const std::string&),
                                     int* cutShort = nullptr) {
    SqliteOpen how;
    how.alive = alive;
    RecordStatus status;
    auto record = SqliteRecord::Open(path, how, &status, cutShort);
    EXPECT_TRUE(status.ok()) << status.error;
    return record;
}

// Places made here differ in the last number alone, so they are different cameras on the same
// recorder and port.
CameraPlace North(int id) { return {"SHA256:north", "north gate", "COM2", 0, id}; }

UpgradeStart Start(const CameraPlace& place, int64_t at) {
    UpgradeStart u;
    u.place = place;
    u.imageName = "B1234567MAIN.bin";
    u.imageSha256 = std::string(64, 'a');
    u.imageSize = 10240;
    u.revision = "2";
    u.who = "tech";
    u.via = kViaCli;
    u.startMs = at;
    u.blocks = 10;
    u.holder = "host 1 x";
    return u;
}

TEST(SqliteRecordTest, KeepsTheInventoryAsTheLastReadingOfEachCamera) {
    TempFolder dir;
    auto record = OpenAt(dir.File("r.sqlite"), Alive);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->SchemaVersion(), kSchemaVersion);
    const auto read = [&](const CameraPlace& place, const std::string& version, int64_t at) {
        Reading r{place, version, "B", "KX-1", at, "tech", kViaCli};
        ASSERT_TRUE(record->AddReading(r).ok());
    };
    // Four readings of three cameras: the second for North(1) takes the place of the first in the
    // inventory, so its row shows v1.2.3 and time 2000.
    read(North(1), "Main - v1.0.0 ,   Loader - v1.0.4B", 1000);
    read(North(1), "Main - v1.2.3 ,   Loader - v1.0.4B", 2000);
    read(North(3), "Main - v1.0.0 ,   Loader - v1.0.4B", 1500);
    read({"", "this machine", "/dev/ttyUSB0", 0, 7}, "Main - v1.2.3 ,   Loader - v1.0.4B", 1200);

    std::vector<CameraRow> all;
    ASSERT_TRUE(record->Cameras({}, &all).ok());
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].place.rs485Id, 1);
    EXPECT_EQ(all[0].versionText, "Main - v1.2.3 ,   Loader - v1.0.4B");
    EXPECT_EQ(all[0].seenMs, 2000);

    struct Case {
        CameraFilter filter;
        std::vector<int> ids;
    };
    // versionNot keeps cameras whose latest text lacks the given version. Without v1.2.3 that
    // leaves camera 3. Without v1.0.0 at the north gate it leaves camera 1, since its older v1.0.0
    // reading no longer counts. The dvr filter matches either the name or the fingerprint.
    for (const Case& c : {Case{{"v1.2.3", ""}, {3}}, Case{{"", "north gate"}, {1, 3}},
                          Case{{"", "SHA256:north"}, {1, 3}}, Case{{"v1.0.0", "north gate"}, {1}},
                          Case{{"", "south"}, {}}}) {
        std::vector<CameraRow> rows;
        ASSERT_TRUE(record->Cameras(c.filter, &rows).ok());
        std::vector<int> ids;
        for (const auto& r : rows) ids.push_back(r.place.rs485Id);
        EXPECT_EQ(ids, c.ids) << c.filter.versionNot << " / " << c.filter.dvr;
    }
}

TEST(SqliteRecordTest, AnUpgradeLeftRunningByAHolderThatIsGoneIsCutShortOnTheNextOpen) {
    TempFolder dir;
    const std::string path = dir.File("r.sqlite");
    int64_t ended = 0, running = 0;
    {
        auto record = OpenAt(path, Alive);
        ASSERT_TRUE(record->BeginUpgrade(Start(North(1), 1000), &ended).ok());
        ASSERT_TRUE(record->UpgradeProgress(ended, 4, 5000).ok());
        ASSERT_TRUE(
            record->EndUpgrade(ended, {9000, 10, true, "Firmware upgrade is complete!", 0}).ok());
        // This second upgrade is left without an end when the record closes, as if its process had
        // stopped at block 3.
        ASSERT_TRUE(record->BeginUpgrade(Start(North(1), 10000), &running).ok());
        ASSERT_TRUE(record->UpgradeProgress(running, 3, 14000).ok());
    }
    // Starts at a value no count can have, so the 0 expected below must have been written by Open.
    int cut = -1;
    // A holder still at work keeps its row running.
    OpenAt(path, Alive, &cut);
    EXPECT_EQ(cut, 0);
    auto record = OpenAt(path, Gone, &cut);
    EXPECT_EQ(cut, 1);
    std::vector<UpgradeRow> rows;
    ASSERT_TRUE(record->Upgrades({}, &rows).ok());
    ASSERT_EQ(rows.size(), 2u);
    // The history comes newest first, so the upgrade that was cut short precedes the one that
    // ended.
    EXPECT_EQ(rows[0].id, running);
    EXPECT_EQ(rows[0].state, kUpgradeCutShort);
    // Built from what the row already held: 3 from the last progress call and 10 from the blocks
    // given at the start.
    EXPECT_EQ(rows[0].outcome, "cut short at block 3 of 10");
    EXPECT_EQ(rows[0].ok, false);
    EXPECT_NE(rows[0].endMs, 0);
    EXPECT_EQ(rows[1].state, kUpgradeEnded);
    EXPECT_EQ(rows[1].ok, true);
    EXPECT_EQ(rows[1].exitCode, 0);
    EXPECT_EQ(rows[1].block, 10u);
    EXPECT_EQ(rows[1].imageName, "B1234567MAIN.bin");
    EXPECT_EQ(rows[1].place.dvrName, "north gate");
    // An ended row is never marked again.
    OpenAt(path, Gone, &cut);
    EXPECT_EQ(cut, 0);
}

TEST(SqliteRecordTest, FiltersAndLimitsTheHistory) {
    TempFolder dir;
    auto record = OpenAt(dir.File("r.sqlite"), Alive);
    int64_t id = 0;
    for (int i = 1; i <= 3; ++i) ASSERT_TRUE(record->BeginUpgrade(Start(North(i), i), &id).ok());
    // Differs from the three north rows in recorder and port, so each of those filters has
    // something to leave out.
    ASSERT_TRUE(record->BeginUpgrade(Start({"SHA256:south", "south", "COM1", 0, 1}, 9), &id).ok());
    struct Case {
        UpgradeFilter filter;
        size_t rows;
    };
    // The filter's third field, 2, picks the one upgrade of North(2). The fourth caps the result,
    // here at 2 of the 4 rows.
    for (const Case& c :
         {Case{{}, 4}, Case{{"north gate", "", 0, 0}, 3}, Case{{"", "COM1", 0, 0}, 1},
          Case{{"", "", 2, 0}, 1}, Case{{"", "", 0, 2}, 2}}) {
        std::vector<UpgradeRow> rows;
        ASSERT_TRUE(record->Upgrades(c.filter, &rows).ok());
        EXPECT_EQ(rows.size(), c.rows);
    }
}

TEST(SqliteRecordTest, AVersionOneRecordIsMigratedWithItsRowsKept) {
    TempFolder dir;
    const std::string path = dir.File("r.sqlite");
    {
        // Made as the first version did: its tables only.
        sqlite3* db = nullptr;
        ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
        const auto migrations = Migrations(Dialect::kSqlite);
        for (const auto& sql : migrations[0].statements)
            ASSERT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr), SQLITE_OK) << sql;
        // Marks the file as version 1, so opening it has to run the later migrations.
        ASSERT_EQ(
            sqlite3_exec(db, "UPDATE schema_version SET version = 1", nullptr, nullptr, nullptr),
            SQLITE_OK);
        // The keys written as 1 rely on SQLite giving the first row of an empty table the id 1.
        // The camera gets no reading.
        ASSERT_EQ(sqlite3_exec(db,
                               "INSERT INTO dvrs (fingerprint, name) VALUES ('f', 'old');"
                               "INSERT INTO ports (dvr_id, name) VALUES (1, 'COM2');"
                               "INSERT INTO cameras (port_id, channel, rs485_id) VALUES (1, 0, 5);",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(db);
    }
    auto record = OpenAt(path, Alive);
    ASSERT_TRUE(record);
    EXPECT_EQ(record->SchemaVersion(), kSchemaVersion);
    std::vector<CameraRow> rows;
    ASSERT_TRUE(record->Cameras({}, &rows).ok());
    // The camera is listed although no reading was ever inserted for it.
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].place.dvrName, "old");
    // The tables of version 2 are there.
    Campaign c;
    c.name = "spring";
    int64_t id = 0;
    EXPECT_TRUE(record->AddCampaign(c, &id).ok());
}

TEST(SqliteRecordTest, ARecordOfALaterVersionIsLeftAlone) {
    TempFolder dir;
    const std::string path = dir.File("r.sqlite");
    { auto record = OpenAt(path, Alive); }
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    // Any number above kSchemaVersion would do. The record is closed by now, so this connection
    // has the file to itself.
    ASSERT_EQ(sqlite3_exec(db, "UPDATE schema_version SET version = 99", nullptr, nullptr, nullptr),
              SQLITE_OK);
    sqlite3_close(db);
    RecordStatus status;
    EXPECT_FALSE(SqliteRecord::Open(path, {}, &status));
    EXPECT_NE(status.error.find("later Kestrune"), std::string::npos) << status.error;
    SqliteOpen read;
    // Read-only is refused as well: not writing is no reason to read tables of an unknown layout.
    read.readOnly = true;
    EXPECT_FALSE(SqliteRecord::Open(path, read, &status));
}

TEST(SqliteRecordTest, ABusLeaseIsTakenByOneHolderUntilItRunsOut) {
    TempFolder dir;
    auto record = OpenAt(dir.File("r.sqlite"), Alive);
    Campaign c;
    c.name = "spring";
    int64_t campaign = 0;
    ASSERT_TRUE(record->AddCampaign(c, &campaign).ok());
    struct Step {
        const char* holder;
        int64_t now, until;
        bool taken;
    };
    // Holder a takes the lease until 5000, and b is refused at 2000. At 3000 a renews its own
    // lease to 7000, so b is still refused at 6999, past the first end, and gets it at 7001. The
    // time is an argument, so the test need not wait.
    for (const Step& s :
         {Step{"a", 1000, 5000, true}, Step{"b", 2000, 6000, false}, Step{"a", 3000, 7000, true},
          Step{"b", 6999, 9000, false}, Step{"b", 7001, 9000, true}}) {
        bool taken = false;
        ASSERT_TRUE(
            record->TakeBusLease({campaign, "SHA256:north/COM2", s.holder, s.until}, s.now, &taken)
                .ok());
        EXPECT_EQ(taken, s.taken) << s.holder << " at " << s.now;
    }
    // Releasing a lease held by someone else succeeds but changes nothing, so a late release by a
    // former holder cannot free the bus under the new one.
    ASSERT_TRUE(record->ReleaseBusLease(campaign, "SHA256:north/COM2", "a").ok());  // not a's
    std::vector<BusLease> leases;
    ASSERT_TRUE(record->BusLeases(campaign, &leases).ok());
    ASSERT_EQ(leases.size(), 1u);
    EXPECT_EQ(leases[0].holder, "b");
}

TEST(SqliteRecordTest, BoundParametersKeepQuotesAsText) {
    TempFolder dir;
    auto record = OpenAt(dir.File("r.sqlite"), Alive);
    // Pasted into the SQL text, these quotes would end the literal early and break or change the
    // statement.
    const CameraPlace odd{"x'); DROP TABLE cameras; --", "o'brien", "COM'1", 0, 1};
    ASSERT_TRUE(record->AddReading({odd, "v'1", "", "", 1, "who'", kViaCli}).ok());
    std::vector<CameraRow> rows;
    // The filter value carries a quote too, so the reading side is tested as well as the writing
    // side.
    ASSERT_TRUE(record->Cameras({"", "o'brien"}, &rows).ok());
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].place.dvrFingerprint, odd.dvrFingerprint);
}

}  // namespace
}  // namespace kes::record
