/*
 * Keeps the record in one SQLite file through prepared statements with bound values. An open for
 * writing sets up the connection, brings the schema up to date and can close rows left running;
 * after that the methods prepare, bind and step a statement and turn a failure into a
 * RecordStatus. Migration, readings, upgrade starts, cut-short marking and pruning span several
 * statements and run inside a Transaction, which undoes them on an early return. CameraAt makes
 * the DVR, port and camera rows on demand, and the queries join them back into a CameraPlace.
 */
#include "record/SqliteRecord.h"

#include <sqlite3.h>

#include <utility>

#include "record/ProcessToken.h"
#include "record/Schema.h"

namespace kes::record {
namespace {

// How long a statement waits for another process's write to end before it gives up: a
// reader's command and a running upgrade share the file.
constexpr int kBusyWaitMs = 5000;

// One prepared statement; its parameters bound in order.
class Statement {
  public:
    // A failed prepare leaves stmt_ null. Bind then does nothing and Step reports SQLITE_ERROR, so
    // callers can chain binds and test the result once, at the step.
    Statement(sqlite3* db, const char* sql) {
        if (sqlite3_prepare_v2(db, sql, -1, &stmt_, nullptr) != SQLITE_OK) stmt_ = nullptr;
    }
    ~Statement() { sqlite3_finalize(stmt_); }
    Statement(const Statement&) = delete;
    Statement& operator=(const Statement&) = delete;

    bool ok() const { return stmt_ != nullptr; }
    // Takes the next placeholder: SQLite counts parameters from 1, so the first call fills
    // parameter 1, and calls must follow the order of the ? marks. Nothing resets index_, so a
    // Statement serves for one execution.
    Statement& Bind(int64_t value) {
        if (stmt_) sqlite3_bind_int64(stmt_, ++index_, value);
        return *this;
    }
    // SQLITE_TRANSIENT makes SQLite copy the text at once, since callers pass temporaries such as
    // UtcText(...) that may be gone before Step runs.
    Statement& Bind(const std::string& text) {
        if (stmt_)
            sqlite3_bind_text(stmt_, ++index_, text.data(), static_cast<int>(text.size()),
                              SQLITE_TRANSIENT);
        return *this;
    }
    Statement& BindNull() {
        if (stmt_) sqlite3_bind_null(stmt_, ++index_);
        return *this;
    }
    // SQLITE_ROW, SQLITE_DONE or an error code.
    int Step() { return stmt_ ? sqlite3_step(stmt_) : SQLITE_ERROR; }
    bool Done() { return Step() == SQLITE_DONE; }

    // Columns count from 0, unlike parameters, and may be read only while the last Step gave
    // SQLITE_ROW. A NULL reads as 0, so callers for whom that differs ask Null first.
    int64_t Int(int column) const { return sqlite3_column_int64(stmt_, column); }
    bool Null(int column) const { return sqlite3_column_type(stmt_, column) == SQLITE_NULL; }
    std::string Text(int column) const {
        // Text before bytes: sqlite3_column_text may convert the value to UTF-8, and
        // sqlite3_column_bytes then gives the length of that form. A NULL column becomes an empty
        // string.
        const auto* text = sqlite3_column_text(stmt_, column);
        return text ? std::string(reinterpret_cast<const char*>(text),
                                  static_cast<size_t>(sqlite3_column_bytes(stmt_, column)))
                    : std::string();
    }
    // NULL becomes 0, the value the row structs use for a time not set; a text ParseUtcMs does not
    // know becomes -1.
    int64_t Time(int column) const { return Null(column) ? 0 : ParseUtcMs(Text(column)); }

  private:
    sqlite3_stmt* stmt_ = nullptr;
    int index_ = 0;
};

// A transaction that rolls back unless committed. IMMEDIATE: the write lock is taken at once,
// so two processes never both read a state and then write on it.
class Transaction {
  public:
    // Fails when the write lock is not had in time, or when a transaction is already open, as
    // SQLite does not nest BEGIN. Callers test began() first, else their statements would commit
    // one by one.
    explicit Transaction(sqlite3* db) : db_(db) {
        began_ = sqlite3_exec(db, "BEGIN IMMEDIATE", nullptr, nullptr, nullptr) == SQLITE_OK;
    }
    // Also covers a COMMIT that failed and left the transaction open. A returned error text is
    // built before locals are destroyed, so this ROLLBACK cannot change its message.
    ~Transaction() {
        if (began_ && !done_) sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    Transaction(const Transaction&) = delete;
    Transaction& operator=(const Transaction&) = delete;
    bool began() const { return began_; }
    bool Commit() {
        done_ = sqlite3_exec(db_, "COMMIT", nullptr, nullptr, nullptr) == SQLITE_OK;
        return done_;
    }

  private:
    sqlite3* db_;
    bool began_ = false;
    bool done_ = false;
};

const char kPlaceColumns[] = "d.fingerprint, d.name, p.name, c.channel, c.rs485_id";
// After "cameras c": the camera's port and DVR.
const char kPlaceJoins[] = " JOIN ports p ON p.id = c.port_id JOIN dvrs d ON d.id = p.dvr_id";

// Reads five columns in the order of kPlaceColumns, so the caller's own go on at first + 5:
// Readings passes 0 and continues at 5, Cameras passes 1 and continues at 6.
CameraPlace PlaceAt(const Statement& s, int first) {
    CameraPlace place;
    place.dvrFingerprint = s.Text(first);
    place.dvrName = s.Text(first + 1);
    place.port = s.Text(first + 2);
    place.channel = static_cast<int>(s.Int(first + 3));
    place.rs485Id = static_cast<int>(s.Int(first + 4));
    return place;
}

bool DefaultAlive(const std::string& holder) { return ProcessAlive(holder); }

}  // namespace

SqliteRecord::SqliteRecord(sqlite3* db, std::string path) : db_(db), path_(std::move(path)) {}

SqliteRecord::~SqliteRecord() { sqlite3_close(db_); }

// Gives the open store, or null with *status filled. cutShort may be null and is written only by a
// successful open for writing. With how.readOnly nothing is created, migrated or marked.
std::unique_ptr<SqliteRecord> SqliteRecord::Open(const std::string& path, const SqliteOpen& how,
                                                 RecordStatus* status, int* cutShort) {
    sqlite3* db = nullptr;
    const int flags =
        how.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE;
    const int rc = sqlite3_open_v2(path.c_str(), &db, flags | SQLITE_OPEN_NOMUTEX, nullptr);
    if (rc != SQLITE_OK) {
        *status = RecordStatus::Fail("Cannot open the record '" + path +
                                     "': " + (db ? sqlite3_errmsg(db) : sqlite3_errstr(rc)) +
                                     (how.readOnly ? " (no record has been written there yet)"
                                                   : ". Check the folder's permissions."));
        // A failed open usually still hands back a handle, which holds the error text and has to
        // be closed; closing null does nothing.
        sqlite3_close(db);
        return nullptr;
    }
    std::unique_ptr<SqliteRecord> record(new SqliteRecord(db, path));
    sqlite3_busy_timeout(db, kBusyWaitMs);
    sqlite3_extended_result_codes(db, 1);
    if (!how.readOnly) {
        // WAL keeps readers and the writer apart; NORMAL syncs at each checkpoint, which is
        // enough for a record a cut may shorten by its last rows but never corrupt.
        RecordStatus s = record->Exec("PRAGMA journal_mode=WAL");
        if (s.ok()) s = record->Exec("PRAGMA synchronous=NORMAL");
        // Holds for this connection alone and is ignored inside a transaction, so it has to come
        // before MigrateTo opens one.
        if (s.ok()) s = record->Exec("PRAGMA foreign_keys=ON");
        if (s.ok()) s = record->MigrateTo(kSchemaVersion);
        int marked = 0;
        if (s.ok() && how.markCutShort)
            s = record->MarkCutShort(NowUtcMs(), how.alive ? how.alive : DefaultAlive, &marked);
        if (!s.ok()) {
            *status = s;
            return nullptr;
        }
        if (cutShort) *cutShort = marked;
    } else {
        const int version = record->SchemaVersion();
        // 0 means no schema_version row could be read, as in an empty database or one of another
        // program.
        if (version <= 0 || version > kSchemaVersion) {
            *status = RecordStatus::Fail(
                "'" + path + "' is not a record this Kestrune can read" +
                (version > kSchemaVersion ? " (a later version wrote it; update Kestrune)." : "."));
            return nullptr;
        }
    }
    *status = {};
    return record;
}

RecordStatus SqliteRecord::Exec(const std::string& sql) {
    char* message = nullptr;
    if (sqlite3_exec(db_, sql.c_str(), nullptr, nullptr, &message) == SQLITE_OK) return {};
    std::string text = message ? message : sqlite3_errmsg(db_);
    sqlite3_free(message);
    return RecordStatus::Fail("The record '" + path_ + "' failed: " + text);
}

// what completes "could not ...", as in "keep a reading". sqlite3_errmsg tells of the latest call
// on the connection, so call this straight after the one that failed.
RecordStatus SqliteRecord::Fail(const std::string& what) const {
    return RecordStatus::Fail("The record '" + path_ + "' could not " + what + ": " +
                              sqlite3_errmsg(db_));
}

// A new file has no schema_version table, so the prepare fails and this gives 0, below the first
// migration; MigrateTo then starts from the beginning.
int SqliteRecord::SchemaVersion() {
    Statement s(db_, "SELECT version FROM schema_version");
    if (!s.ok() || s.Step() != SQLITE_ROW) return 0;
    return static_cast<int>(s.Int(0));
}

// Reads the version under the write lock, so of two processes opening a new file the second waits
// and then finds the work done. One transaction holds every step, so a failure leaves the old
// schema and its number.
RecordStatus SqliteRecord::MigrateTo(int version) {
    Transaction t(db_);
    if (!t.began()) return Fail("be locked for its update");
    const int current = SchemaVersion();
    if (current > kSchemaVersion) {
        return RecordStatus::Fail("The record '" + path_ + "' was written by a later Kestrune " +
                                  "(schema " + std::to_string(current) +
                                  "); update Kestrune, or move the file aside to start a new "
                                  "record.");
    }
    for (const Migration& m : Migrations(Dialect::kSqlite)) {
        // At version 1 with a target of 2, migration 1 is skipped and 2 runs; at 2 neither does,
        // and the commit changes nothing.
        if (m.version <= current || m.version > version) continue;
        for (const std::string& sql : m.statements) {
            if (auto s = Exec(sql); !s.ok()) return s;
        }
        Statement set(db_, "UPDATE schema_version SET version = ?");
        if (!set.Bind(int64_t{m.version}).Done()) return Fail("note its schema version");
    }
    if (!t.Commit()) return Fail("save its schema");
    return {};
}

// Closes the running rows whose holder alive() denies, in one transaction. If the commit fails,
// *marked still counts rows that were rolled back, so read it only on success.
RecordStatus SqliteRecord::MarkCutShort(int64_t nowMs, bool (*alive)(const std::string&),
                                        int* marked) {
    *marked = 0;
    Transaction t(db_);
    if (!t.began()) return Fail("be locked to look for cut-short upgrades");
    struct Left {
        int64_t id;
        std::string holder;
        uint32_t block, blocks;
    };
    // Collected first, so that the SELECT is finished before the loop updates the table it reads.
    std::vector<Left> left;
    {
        Statement s(db_, "SELECT id, holder, block, blocks FROM upgrades WHERE state = ?");
        s.Bind(std::string(kUpgradeRunning));
        while (s.Step() == SQLITE_ROW)
            left.push_back({s.Int(0), s.Text(1), static_cast<uint32_t>(s.Int(2)),
                            static_cast<uint32_t>(s.Int(3))});
    }
    for (const Left& row : left) {
        if (alive(row.holder)) continue;
        Statement s(db_,
                    "UPDATE upgrades SET state = ?, ok = 0, outcome = ?, ended = ? WHERE id = ? "
                    "AND state = ?");
        s.Bind(std::string(kUpgradeCutShort))
            .Bind(CutShortText(row.block, row.blocks))
            .Bind(UtcText(nowMs))
            .Bind(row.id)
            .Bind(std::string(kUpgradeRunning));
        if (!s.Done()) return Fail("mark an upgrade cut short");
        ++*marked;
    }
    if (!t.Commit()) return Fail("mark upgrades cut short");
    return {};
}

// Finds or makes the DVR, port and camera in that order, as each needs the key of the one before.
// It opens no transaction, so AddReading and BeginUpgrade can call it inside theirs.
RecordStatus SqliteRecord::CameraAt(const CameraPlace& place, int64_t* cameraId) {
    {
        // A known DVR takes the new name unless that is empty, so a place that lacks the name does
        // not wipe the one on file.
        Statement s(db_,
                    "INSERT INTO dvrs (fingerprint, name) VALUES (?, ?) ON CONFLICT (fingerprint) "
                    "DO UPDATE SET name = excluded.name WHERE excluded.name <> ''");
        if (!s.Bind(place.dvrFingerprint).Bind(place.dvrName).Done()) return Fail("note a DVR");
    }
    {
        Statement s(db_,
                    "INSERT INTO ports (dvr_id, name) SELECT id, ? FROM dvrs WHERE fingerprint = ? "
                    "ON CONFLICT (dvr_id, name) DO NOTHING");
        if (!s.Bind(place.port).Bind(place.dvrFingerprint).Done()) return Fail("note a port");
    }
    {
        // The port's key is looked up inside the INSERT. The WHERE also keeps SQLite from parsing
        // ON CONFLICT as the ON of a join.
        Statement s(db_,
                    "INSERT INTO cameras (port_id, channel, rs485_id) SELECT p.id, ?, ? FROM "
                    "ports p JOIN dvrs d ON d.id = p.dvr_id WHERE d.fingerprint = ? AND p.name = ? "
                    "ON CONFLICT (port_id, channel, rs485_id) DO NOTHING");
        if (!s.Bind(int64_t{place.channel})
                 .Bind(int64_t{place.rs485Id})
                 .Bind(place.dvrFingerprint)
                 .Bind(place.port)
                 .Done())
            return Fail("note a camera");
    }
    // Looked up rather than taken from sqlite3_last_insert_rowid, which does not change when DO
    // NOTHING skips an existing camera.
    Statement s(db_,
                "SELECT c.id FROM cameras c JOIN ports p ON p.id = c.port_id JOIN dvrs d ON d.id "
                "= p.dvr_id WHERE d.fingerprint = ? AND p.name = ? AND c.channel = ? AND "
                "c.rs485_id = ?");
    s.Bind(place.dvrFingerprint)
        .Bind(place.port)
        .Bind(int64_t{place.channel})
        .Bind(int64_t{place.rs485Id});
    if (s.Step() != SQLITE_ROW) return Fail("find a camera");
    *cameraId = s.Int(0);
    return {};
}

// The camera and its reading are kept together or not at all: if the insert fails, rows CameraAt
// has just made go too.
RecordStatus SqliteRecord::AddReading(const Reading& r) {
    Transaction t(db_);
    if (!t.began()) return Fail("be locked for a reading");
    int64_t camera = 0;
    if (auto s = CameraAt(r.place, &camera); !s.ok()) return s;
    Statement s(db_,
                "INSERT INTO readings (camera_id, version_text, camera_type, model, at, who, via) "
                "VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.Bind(camera).Bind(r.versionText).Bind(r.cameraType).Bind(r.model).Bind(UtcText(r.atMs));
    if (!s.Bind(r.who).Bind(r.via).Done()) return Fail("keep a reading");
    if (!t.Commit()) return Fail("keep a reading");
    return {};
}

// Twelve values are bound for fourteen columns, as block starts at 0 and outcome at '' in the SQL
// itself. ok, ended and exit_code are left out until there is a result.
RecordStatus SqliteRecord::BeginUpgrade(const UpgradeStart& u, int64_t* id) {
    Transaction t(db_);
    if (!t.began()) return Fail("be locked for an upgrade");
    int64_t camera = 0;
    if (auto s = CameraAt(u.place, &camera); !s.ok()) return s;
    Statement s(db_,
                "INSERT INTO upgrades (camera_id, image_name, image_sha256, image_size, revision, "
                "loader, who, via, holder, started, block, blocks, state, outcome) VALUES (?, ?, "
                "?, ?, ?, ?, ?, ?, ?, ?, 0, ?, ?, '')");
    s.Bind(camera).Bind(u.imageName).Bind(u.imageSha256).Bind(static_cast<int64_t>(u.imageSize));
    s.Bind(u.revision).Bind(int64_t{u.loader ? 1 : 0}).Bind(u.who).Bind(u.via).Bind(u.holder);
    s.Bind(UtcText(u.startMs)).Bind(int64_t{u.blocks}).Bind(std::string(kUpgradeRunning));
    // The key is read straight after this insert, since the inserts in CameraAt move
    // sqlite3_last_insert_rowid as well.
    if (!s.Done()) return Fail("keep an upgrade");
    *id = sqlite3_last_insert_rowid(db_);
    if (!t.Commit()) return Fail("keep an upgrade");
    return {};
}

// The state test keeps a late progress from changing a row that has been closed. No row matched
// still counts as success.
RecordStatus SqliteRecord::UpgradeProgress(int64_t id, uint32_t block, int64_t atMs) {
    Statement s(db_, "UPDATE upgrades SET block = ?, progress_at = ? WHERE id = ? AND state = ?");
    s.Bind(int64_t{block}).Bind(UtcText(atMs)).Bind(id).Bind(std::string(kUpgradeRunning));
    if (!s.Done()) return Fail("note an upgrade's progress");
    return {};
}

// Finds the row by id alone, whatever its state, so one already marked cut short takes the end
// given here. ok, outcome and exitCode are stored as given.
RecordStatus SqliteRecord::EndUpgrade(int64_t id, const UpgradeEnd& e) {
    Statement s(db_,
                "UPDATE upgrades SET block = ?, ended = ?, state = ?, ok = ?, outcome = ?, "
                "exit_code = ? WHERE id = ?");
    s.Bind(int64_t{e.block}).Bind(UtcText(e.endMs));
    s.Bind(std::string(e.cutShort ? kUpgradeCutShort : kUpgradeEnded));
    s.Bind(int64_t{e.ok ? 1 : 0}).Bind(e.outcome).Bind(int64_t{e.exitCode}).Bind(id);
    if (!s.Done()) return Fail("keep an upgrade's end");
    return {};
}

// Joins each camera to its newest reading; of ids 7 and 9 at the same millisecond, 9 is shown. The
// LEFT JOIN keeps a camera without readings, with empty texts and seenMs 0. Rows are appended to
// *rows, and a failure part way leaves those read so far.
RecordStatus SqliteRecord::Cameras(const CameraFilter& filter, std::vector<CameraRow>* rows) {
    const std::string sql =
        std::string("SELECT c.id, ") + kPlaceColumns +
        ", r.version_text, r.camera_type, r.model, r.at, r.who, r.via FROM cameras c" +
        kPlaceJoins +
        " LEFT JOIN readings r ON r.id = (SELECT r2.id FROM readings r2 WHERE r2.camera_id = "
        "c.id ORDER BY r2.at DESC, r2.id DESC LIMIT 1) WHERE (? = '' OR d.name = ? OR "
        "d.fingerprint = ?) ORDER BY d.name, d.fingerprint, p.name, c.channel, c.rs485_id";
    Statement s(db_, sql.c_str());
    s.Bind(filter.dvr).Bind(filter.dvr).Bind(filter.dvr);
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW) {
        CameraRow row;
        row.id = s.Int(0);
        row.place = PlaceAt(s, 1);
        // versionNot is tested against this as a plain substring: "1.2" leaves out "1.25" as well
        // as "1.2".
        row.versionText = s.Text(6);
        row.cameraType = s.Text(7);
        row.model = s.Text(8);
        row.seenMs = s.Time(9);
        row.who = s.Text(10);
        row.via = s.Text(11);
        // A camera whose version is not known is kept: nobody has seen it on TEXT.
        if (!filter.versionNot.empty() && !row.versionText.empty() &&
            row.versionText.find(filter.versionNot) != std::string::npos)
            continue;
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Fail("list its cameras");
    return {};
}

// Lists by start, then by id. A filter field left empty or 0 lets every row through; those that
// are set must all match.
RecordStatus SqliteRecord::Upgrades(const UpgradeFilter& filter, std::vector<UpgradeRow>* rows) {
    const std::string sql =
        std::string("SELECT u.id, ") + kPlaceColumns +
        ", u.image_name, u.image_sha256, u.image_size, u.revision, u.loader, u.who, u.via, "
        "u.started, u.progress_at, u.ended, u.block, u.blocks, u.state, u.ok, u.outcome, "
        "u.exit_code FROM upgrades u JOIN cameras c ON c.id = u.camera_id" +
        kPlaceJoins +
        " WHERE (? = '' OR d.name = ? OR d.fingerprint = ?) AND (? = '' OR "
        "p.name = ?) AND (? = 0 OR c.rs485_id = ?) ORDER BY u.started DESC, u.id DESC LIMIT ?";
    Statement s(db_, sql.c_str());
    s.Bind(filter.dvr).Bind(filter.dvr).Bind(filter.dvr).Bind(filter.port).Bind(filter.port);
    s.Bind(int64_t{filter.rs485Id}).Bind(int64_t{filter.rs485Id});
    // SQLite takes a negative LIMIT as no limit, while LIMIT 0 would return nothing; so 0 becomes
    // -1 and 20 stays 20.
    s.Bind(filter.limit == 0 ? int64_t{-1} : static_cast<int64_t>(filter.limit));
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW) {
        UpgradeRow row;
        row.id = s.Int(0);
        row.place = PlaceAt(s, 1);
        row.imageName = s.Text(6);
        row.imageSha256 = s.Text(7);
        row.imageSize = static_cast<uint64_t>(s.Int(8));
        row.revision = s.Text(9);
        row.loader = s.Int(10) != 0;
        row.who = s.Text(11);
        row.via = s.Text(12);
        row.startMs = s.Time(13);
        row.progressMs = s.Time(14);
        row.endMs = s.Time(15);
        row.block = static_cast<uint32_t>(s.Int(16));
        row.blocks = static_cast<uint32_t>(s.Int(17));
        row.state = s.Text(18);
        // NULL leaves the optional empty. Without the test it would read as 0 and show an upgrade
        // with no result yet as failed.
        if (!s.Null(19)) row.ok = s.Int(19) != 0;
        row.outcome = s.Text(20);
        if (!s.Null(21)) row.exitCode = static_cast<int>(s.Int(21));
        rows->push_back(std::move(row));
    }
    if (rc != SQLITE_DONE) return Fail("list its upgrades");
    return {};
}

// The schema's UTC texts sort as time does, so ordering by r.at puts the oldest first; id settles
// equal times.
RecordStatus SqliteRecord::Readings(std::vector<Reading>* rows) {
    const std::string sql = std::string("SELECT ") + kPlaceColumns +
                            ", r.version_text, r.camera_type, r.model, r.at, r.who, r.via FROM "
                            "readings r JOIN cameras c ON c.id = r.camera_id" +
                            kPlaceJoins + " ORDER BY r.at, r.id";
    Statement s(db_, sql.c_str());
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW) {
        Reading r;
        r.place = PlaceAt(s, 0);
        r.versionText = s.Text(5);
        r.cameraType = s.Text(6);
        r.model = s.Text(7);
        r.atMs = s.Time(8);
        r.who = s.Text(9);
        r.via = s.Text(10);
        rows->push_back(std::move(r));
    }
    if (rc != SQLITE_DONE) return Fail("list its readings");
    return {};
}

// With readings on 1, 2 and 3 June and a cutoff of 10 June, a camera loses the first two and keeps
// the third. Upgrades are judged by their start, and running ones stay so that EndUpgrade still
// finds its row. *removed counts only on success.
RecordStatus SqliteRecord::Prune(int64_t beforeMs, int* removed) {
    *removed = 0;
    Transaction t(db_);
    if (!t.began()) return Fail("be locked to drop old rows");
    const std::string before = UtcText(beforeMs);
    {
        // Each camera keeps its last reading: the inventory stays whole.
        Statement s(db_,
                    "DELETE FROM readings WHERE at < ? AND id <> (SELECT r2.id FROM readings r2 "
                    "WHERE r2.camera_id = readings.camera_id ORDER BY r2.at DESC, r2.id DESC "
                    "LIMIT 1)");
        // The reading kept is never deleted, so the subquery gives the same answer all through the
        // DELETE.
        if (!s.Bind(before).Done()) return Fail("drop old readings");
        *removed += sqlite3_changes(db_);
    }
    {
        Statement s(db_, "DELETE FROM upgrades WHERE state <> ? AND started < ?");
        if (!s.Bind(std::string(kUpgradeRunning)).Bind(before).Done())
            return Fail("drop old upgrades");
        *removed += sqlite3_changes(db_);
    }
    if (!t.Commit()) return Fail("drop old rows");
    return {};
}

RecordStatus SqliteRecord::AddCampaign(const Campaign& c, int64_t* id) {
    Statement s(db_,
                "INSERT INTO campaigns (name, image_name, image_sha256, state, plan, created, "
                "changed) VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.Bind(c.name).Bind(c.imageName).Bind(c.imageSha256).Bind(c.state).Bind(c.plan);
    // A changedMs of 0 means not given, and the creation time is stored in its place.
    s.Bind(UtcText(c.createdMs)).Bind(UtcText(c.changedMs ? c.changedMs : c.createdMs));
    if (!s.Done()) return Fail("keep a campaign");
    *id = sqlite3_last_insert_rowid(db_);
    return {};
}

RecordStatus SqliteRecord::SetCampaignState(int64_t id, const std::string& state, int64_t atMs) {
    Statement s(db_, "UPDATE campaigns SET state = ?, changed = ? WHERE id = ?");
    if (!s.Bind(state).Bind(UtcText(atMs)).Bind(id).Done()) return Fail("change a campaign");
    return {};
}

// No campaign of that name is success with *found empty; only an error of the step is a failure.
// *found is cleared either way, so an older value cannot pass for a result.
RecordStatus SqliteRecord::GetCampaign(const std::string& name, std::optional<Campaign>* found) {
    Statement s(db_,
                "SELECT id, name, image_name, image_sha256, state, plan, created, changed FROM "
                "campaigns WHERE name = ?");
    s.Bind(name);
    const int rc = s.Step();
    found->reset();
    if (rc == SQLITE_ROW) {
        Campaign c;
        c.id = s.Int(0);
        c.name = s.Text(1);
        c.imageName = s.Text(2);
        c.imageSha256 = s.Text(3);
        c.state = s.Text(4);
        c.plan = s.Text(5);
        c.createdMs = s.Time(6);
        c.changedMs = s.Time(7);
        *found = std::move(c);
    } else if (rc != SQLITE_DONE) {
        return Fail("find a campaign");
    }
    return {};
}

RecordStatus SqliteRecord::CampaignList(std::vector<Campaign>* rows) {
    Statement s(db_,
                "SELECT id, name, image_name, image_sha256, state, plan, created, changed FROM "
                "campaigns ORDER BY created DESC, id DESC");
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW) {
        Campaign c;
        c.id = s.Int(0);
        c.name = s.Text(1);
        c.imageName = s.Text(2);
        c.imageSha256 = s.Text(3);
        c.state = s.Text(4);
        c.plan = s.Text(5);
        c.createdMs = s.Time(6);
        c.changedMs = s.Time(7);
        rows->push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return Fail("list its campaigns");
    return {};
}

RecordStatus SqliteRecord::AddCampaignCamera(const CampaignCamera& c) {
    Statement s(db_,
                "INSERT INTO campaign_cameras (campaign_id, camera_id, state, attempts, "
                "upgrade_id, note, changed) VALUES (?, ?, ?, ?, ?, ?, ?)");
    s.Bind(c.campaignId).Bind(c.cameraId).Bind(c.state).Bind(int64_t{c.attempts});
    // 0 means no upgrade and is stored as NULL, which CampaignCameras turns back into 0. BindNull
    // still uses up the placeholder, so note lands in its own column.
    if (c.upgradeId != 0)
        s.Bind(c.upgradeId);
    else
        s.BindNull();
    if (!s.Bind(c.note).Bind(UtcText(c.changedMs)).Done()) return Fail("add a campaign's camera");
    return {};
}

// campaignId and cameraId pick the row and are bound last, as the WHERE stands at the end. A pair
// that matches no row still gives success.
RecordStatus SqliteRecord::UpdateCampaignCamera(const CampaignCamera& c) {
    Statement s(db_,
                "UPDATE campaign_cameras SET state = ?, attempts = ?, upgrade_id = ?, note = ?, "
                "changed = ? WHERE campaign_id = ? AND camera_id = ?");
    s.Bind(c.state).Bind(int64_t{c.attempts});
    if (c.upgradeId != 0)
        s.Bind(c.upgradeId);
    else
        s.BindNull();
    s.Bind(c.note).Bind(UtcText(c.changedMs)).Bind(c.campaignId).Bind(c.cameraId);
    if (!s.Done()) return Fail("change a campaign's camera");
    return {};
}

RecordStatus SqliteRecord::CampaignCameras(int64_t campaignId, std::vector<CampaignCamera>* rows) {
    const std::string sql = std::string("SELECT k.campaign_id, k.camera_id, ") + kPlaceColumns +
                            ", k.state, k.attempts, k.upgrade_id, k.note, k.changed FROM "
                            "campaign_cameras k JOIN cameras c ON c.id = k.camera_id" +
                            kPlaceJoins +
                            " WHERE k.campaign_id = ? ORDER BY d.name, "
                            "p.name, c.channel, c.rs485_id";
    Statement s(db_, sql.c_str());
    s.Bind(campaignId);
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW) {
        CampaignCamera c;
        c.campaignId = s.Int(0);
        c.cameraId = s.Int(1);
        // The two keys come first, so the place fills columns 2 to 6 and state is column 7.
        c.place = PlaceAt(s, 2);
        c.state = s.Text(7);
        c.attempts = static_cast<int>(s.Int(8));
        c.upgradeId = s.Null(9) ? 0 : s.Int(9);
        c.note = s.Text(10);
        c.changedMs = s.Time(11);
        rows->push_back(std::move(c));
    }
    if (rc != SQLITE_DONE) return Fail("list a campaign's cameras");
    return {};
}

// Say A holds a bus until 12:00:30. At 12:00:20 A can renew it and B is turned away; B is refused
// at 12:00:30 exactly too, as the test is strict, and takes it over at 12:00:31. nowMs is the
// caller's, so workers sharing a record need clocks that agree.
RecordStatus SqliteRecord::TakeBusLease(const BusLease& lease, int64_t nowMs, bool* taken) {
    // One statement: the lease is taken, renewed, or left to its holder, with nothing between
    // the look and the write.
    Statement s(db_,
                "INSERT INTO bus_leases (campaign_id, bus_key, holder, lease_until) VALUES (?, ?, "
                "?, ?) ON CONFLICT (campaign_id, bus_key) DO UPDATE SET holder = excluded.holder, "
                "lease_until = excluded.lease_until WHERE bus_leases.holder = excluded.holder OR "
                "bus_leases.lease_until < ?");
    s.Bind(lease.campaignId).Bind(lease.busKey).Bind(lease.holder);
    s.Bind(UtcText(lease.leaseUntilMs)).Bind(UtcText(nowMs));
    // When the WHERE turns the update away, the statement still ends in SQLITE_DONE but
    // sqlite3_changes gives 0: a refusal is success with *taken false.
    if (!s.Done()) return Fail("take a bus's lease");
    *taken = sqlite3_changes(db_) > 0;
    return {};
}

// The holder is part of the match, so a worker whose lease ran out and went to another cannot free
// the new holder's. Deleting nothing is success.
RecordStatus SqliteRecord::ReleaseBusLease(int64_t campaignId, const std::string& busKey,
                                           const std::string& holder) {
    Statement s(db_, "DELETE FROM bus_leases WHERE campaign_id = ? AND bus_key = ? AND holder = ?");
    if (!s.Bind(campaignId).Bind(busKey).Bind(holder).Done()) return Fail("free a bus's lease");
    return {};
}

// Lists leases that have run out as well; a caller compares leaseUntilMs with the time to tell
// which still hold.
RecordStatus SqliteRecord::BusLeases(int64_t campaignId, std::vector<BusLease>* rows) {
    Statement s(db_,
                "SELECT campaign_id, bus_key, holder, lease_until FROM bus_leases WHERE "
                "campaign_id = ? ORDER BY bus_key");
    s.Bind(campaignId);
    int rc = 0;
    while ((rc = s.Step()) == SQLITE_ROW)
        rows->push_back({s.Int(0), s.Text(1), s.Text(2), s.Time(3)});
    if (rc != SQLITE_DONE) return Fail("list a campaign's leases");
    return {};
}

}  // namespace kes::record
