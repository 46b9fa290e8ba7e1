// A team's record in PostgreSQL through libpq: the schema of record/Schema.h, every statement
// with bound parameters, and the campaigns' bus leases taken with FOR UPDATE SKIP LOCKED so
// that two laptops never wait on, nor both take, one bus.
#include <libpq-fe.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "record/ProcessToken.h"
#include "record/Schema.h"
#include "record/TeamRecord.h"

namespace kes::record {
namespace {

// Any number: the lock that keeps two laptops from migrating one database at once.
constexpr int64_t kMigrationLock = 0x4b6573747265;

using Param = std::optional<std::string>;

// Owns one PGresult, which may be null, and frees it once. The readers don't check the row, so a
// loop must stay below Rows.
class Result {
  public:
    explicit Result(PGresult* r = nullptr) : r_(r) {}
    ~Result() { PQclear(r_); }
    Result(Result&& o) noexcept : r_(std::exchange(o.r_, nullptr)) {}
    Result& operator=(Result&& o) noexcept {
        if (this != &o) {
            PQclear(r_);
            r_ = std::exchange(o.r_, nullptr);
        }
        return *this;
    }
    Result(const Result&) = delete;
    Result& operator=(const Result&) = delete;

    ExecStatusType Status() const { return PQresultStatus(r_); }
    int Rows() const { return r_ ? PQntuples(r_) : 0; }
    bool Null(int row, int col) const { return PQgetisnull(r_, row, col) != 0; }
    // Copies by length into a string that outlives the result. SQL NULL comes out as an empty
    // string, so a caller that must tell the two apart asks Null.
    std::string Text(int row, int col) const {
        return std::string(PQgetvalue(r_, row, col),
                           static_cast<size_t>(PQgetlength(r_, row, col)));
    }
    // NULL gives 0, which callers use for none, as with a campaign camera's missing upgrade id.
    // Any other cell must be the text of a whole number, because std::stoll throws on text it
    // can't read.
    int64_t Int(int row, int col) const { return Null(row, col) ? 0 : std::stoll(Text(row, col)); }
    int64_t Time(int row, int col) const { return Null(row, col) ? 0 : ParseUtcMs(Text(row, col)); }
    int64_t Changed() const {
        const char* n = r_ ? PQcmdTuples(r_) : "";
        return *n ? std::stoll(n) : 0;
    }

  private:
    PGresult* r_;
};

Param Int(int64_t v) { return std::to_string(v); }

// PlaceAt reads these five columns in this order, and the queries append their own columns after
// them. With the place at column 1, as in Cameras, the rest starts at 6; a column added here moves
// all those indexes.
const char kPlaceColumns[] = "d.fingerprint, d.name, p.name, c.channel, c.rs485_id";
const char kPlaceJoins[] = " JOIN ports p ON p.id = c.port_id JOIN dvrs d ON d.id = p.dvr_id";

CameraPlace PlaceAt(const Result& r, int row, int first) {
    CameraPlace place;
    place.dvrFingerprint = r.Text(row, first);
    place.dvrName = r.Text(row, first + 1);
    place.port = r.Text(row, first + 2);
    place.channel = static_cast<int>(r.Int(row, first + 3));
    place.rs485Id = static_cast<int>(r.Int(row, first + 4));
    return place;
}

Campaign CampaignAt(const Result& r, int row) {
    Campaign c;
    c.id = r.Int(row, 0);
    c.name = r.Text(row, 1);
    c.imageName = r.Text(row, 2);
    c.imageSha256 = r.Text(row, 3);
    c.state = r.Text(row, 4);
    c.plan = r.Text(row, 5);
    c.createdMs = r.Time(row, 6);
    c.changedMs = r.Time(row, 7);
    return c;
}

bool DefaultAlive(const std::string& holder) { return ProcessAlive(holder); }

// Whether a host from the URL counts as this machine: an empty entry names no other host, and a
// leading slash names a Unix socket's folder. Any other spelling counts as remote and so gets the
// stricter TLS default.
bool LocalHost(const std::string& host) {
    return host.empty() || host[0] == '/' || host == "localhost" || host == "127.0.0.1" ||
           host == "::1";
}

// The store over one libpq connection, which it owns. Such a connection serves one thread at a
// time and nothing here locks, so calls must not overlap. OpenPostgresRecord runs Migrate before
// handing the object out, so the other methods can count on the tables.
class PostgresRecord final : public RecordStore {
  public:
    PostgresRecord(PGconn* conn, std::string where) : conn_(conn), where_(std::move(where)) {}
    ~PostgresRecord() override { PQfinish(conn_); }
    PostgresRecord(const PostgresRecord&) = delete;
    PostgresRecord& operator=(const PostgresRecord&) = delete;

    std::string Where() const override { return where_; }

    // Raises the database to this program's schema in one transaction. PostgreSQL rolls back table
    // changes too, so a failure halfway leaves the old schema and version as they were.
    RecordStatus Migrate() {
        Tx t(*this);
        if (auto s = t.Begin(); !s.ok()) return s;
        Result r;
        // Held until the transaction ends. A second laptop waits here and then reads the version
        // the first one committed, so it doesn't run the same steps again. The version must
        // therefore be read after the lock.
        if (auto s = Run("SELECT pg_advisory_xact_lock($1)", {Int(kMigrationLock)}, &r); !s.ok())
            return s;
        // to_regclass gives NULL for a missing table, where selecting from it would be an error
        // that aborts the transaction. A new database thus counts as version 0 and gets every
        // migration.
        if (auto s = Run("SELECT to_regclass('schema_version') IS NOT NULL", {}, &r); !s.ok())
            return s;
        int current = 0;
        if (r.Rows() == 1 && r.Text(0, 0) == "t") {
            if (auto s = Run("SELECT version FROM schema_version", {}, &r); !s.ok()) return s;
            current = r.Rows() > 0 ? static_cast<int>(r.Int(0, 0)) : 0;
        }
        if (current > kSchemaVersion) {
            return RecordStatus::Fail("The record " + where_ +
                                      " was written by a later Kestrune (schema " +
                                      std::to_string(current) + "); update Kestrune.");
        }
        for (const Migration& m : Migrations(Dialect::kPostgres)) {
            // With current at 1, version 1 is skipped and later ones run. Each step records its
            // own version, so the list must come in rising order for the last number written to be
            // the highest.
            if (m.version <= current) continue;
            for (const std::string& sql : m.statements)
                if (auto s = Run(sql, {}); !s.ok()) return s;
            if (auto s = Run("UPDATE schema_version SET version = $1", {Int(m.version)}); !s.ok())
                return s;
        }
        return t.Commit();
    }

    // Closes running upgrades whose holder alive rejects. There is no transaction around the rows,
    // so if a later one fails, earlier ones stay marked and *marked counts them.
    RecordStatus MarkCutShort(int64_t nowMs, bool (*alive)(const std::string& holder),
                              int* marked) override {
        *marked = 0;
        Result r;
        if (auto s = Run("SELECT id, holder, block, blocks FROM upgrades WHERE state = $1",
                         {kUpgradeRunning}, &r);
            !s.ok())
            return s;
        for (int i = 0; i < r.Rows(); ++i) {
            if (alive(r.Text(i, 1))) continue;
            Result u;
            const auto block = static_cast<uint32_t>(r.Int(i, 2));
            const auto blocks = static_cast<uint32_t>(r.Int(i, 3));
            // The state is tested again because the upgrade may have ended since the SELECT; then
            // no row changes, the real outcome stands, and Changed adds 0 to the count.
            if (auto s = Run("UPDATE upgrades SET state = $1, ok = 0, outcome = $2, ended = $3 "
                             "WHERE id = $4 AND state = $5",
                             {kUpgradeCutShort, CutShortText(block, blocks), UtcText(nowMs),
                              Int(r.Int(i, 0)), kUpgradeRunning},
                             &u);
                !s.ok())
                return s;
            *marked += static_cast<int>(u.Changed());
        }
        return {};
    }

    // Finds the camera's id, first adding its dvrs, ports and cameras rows where missing, in that
    // order because each refers to the one before. It opens no transaction itself: AddReading and
    // BeginUpgrade call it inside theirs, and PostgreSQL doesn't nest BEGIN.
    RecordStatus CameraAt(const CameraPlace& p, int64_t* cameraId) override {
        Result r;
        // A known fingerprint gets a new name only when one is given and differs, so an empty name
        // doesn't wipe out the stored one, and an unchanged one writes nothing.
        if (auto s = Run("INSERT INTO dvrs (fingerprint, name) VALUES ($1, $2) ON CONFLICT "
                         "(fingerprint) DO UPDATE SET name = excluded.name WHERE excluded.name "
                         "<> '' AND dvrs.name <> excluded.name",
                         {p.dvrFingerprint, p.dvrName});
            !s.ok())
            return s;
        if (auto s = Run("INSERT INTO ports (dvr_id, name) SELECT id, $1 FROM dvrs WHERE "
                         "fingerprint = $2 ON CONFLICT (dvr_id, name) DO NOTHING",
                         {p.port, p.dvrFingerprint});
            !s.ok())
            return s;
        if (auto s = Run("INSERT INTO cameras (port_id, channel, rs485_id) SELECT p.id, "
                         "$1::integer, $2::integer FROM ports p JOIN dvrs d ON d.id = p.dvr_id "
                         "WHERE d.fingerprint = $3 AND p.name = $4 ON CONFLICT (port_id, "
                         "channel, rs485_id) DO NOTHING",
                         {Int(p.channel), Int(p.rs485Id), p.dvrFingerprint, p.port});
            !s.ok())
            return s;
        // Read back by place instead of with RETURNING, since an INSERT that met a conflict and
        // did nothing returns no row.
        if (auto s = Run("SELECT c.id FROM cameras c JOIN ports p ON p.id = c.port_id JOIN dvrs d "
                         "ON d.id = p.dvr_id WHERE d.fingerprint = $1 AND p.name = $2 AND "
                         "c.channel = $3 AND c.rs485_id = $4",
                         {p.dvrFingerprint, p.port, Int(p.channel), Int(p.rs485Id)}, &r);
            !s.ok())
            return s;
        if (r.Rows() != 1) return RecordStatus::Fail("The record " + where_ + " lost a camera.");
        *cameraId = r.Int(0, 0);
        return {};
    }

    RecordStatus AddReading(const Reading& x) override {
        Tx t(*this);
        if (auto s = t.Begin(); !s.ok()) return s;
        int64_t camera = 0;
        if (auto s = CameraAt(x.place, &camera); !s.ok()) return s;
        if (auto s = Run(
                "INSERT INTO readings (camera_id, version_text, camera_type, model, at, "
                "who, via) VALUES ($1, $2, $3, $4, $5, $6, $7)",
                {Int(camera), x.versionText, x.cameraType, x.model, UtcText(x.atMs), x.who, x.via});
            !s.ok())
            return s;
        return t.Commit();
    }

    // Adds the upgrade as running at block 0; ok, ended and exit_code are left out of the INSERT
    // until the upgrade is closed. holder is what MarkCutShort later hands to alive.
    RecordStatus BeginUpgrade(const UpgradeStart& u, int64_t* id) override {
        Tx t(*this);
        if (auto s = t.Begin(); !s.ok()) return s;
        int64_t camera = 0;
        if (auto s = CameraAt(u.place, &camera); !s.ok()) return s;
        Result r;
        if (auto s =
                Run("INSERT INTO upgrades (camera_id, image_name, image_sha256, image_size, "
                    "revision, loader, who, via, holder, started, block, blocks, state, "
                    "outcome) VALUES ($1, $2, $3, $4, $5, $6, $7, $8, $9, $10, 0, $11, $12, "
                    "'') RETURNING id",
                    {Int(camera), u.imageName, u.imageSha256,
                     Int(static_cast<int64_t>(u.imageSize)), u.revision, Int(u.loader ? 1 : 0),
                     u.who, u.via, u.holder, UtcText(u.startMs), Int(u.blocks), kUpgradeRunning},
                    &r);
            !s.ok())
            return s;
        *id = r.Int(0, 0);
        return t.Commit();
    }

    // A late report for an upgrade that has already been closed matches no row, and still returns
    // ok.
    RecordStatus UpgradeProgress(int64_t id, uint32_t block, int64_t atMs) override {
        return Run("UPDATE upgrades SET block = $1, progress_at = $2 WHERE id = $3 AND state = $4",
                   {Int(block), UtcText(atMs), Int(id), kUpgradeRunning});
    }

    // Matches on id alone, unlike UpgradeProgress, so an end reported by the upgrade itself also
    // replaces a cut-short mark set earlier.
    RecordStatus EndUpgrade(int64_t id, const UpgradeEnd& e) override {
        return Run(
            "UPDATE upgrades SET block = $1, ended = $2, state = $3, ok = $4, outcome = $5, "
            "exit_code = $6 WHERE id = $7",
            {Int(e.block), UtcText(e.endMs), e.cutShort ? kUpgradeCutShort : kUpgradeEnded,
             Int(e.ok ? 1 : 0), e.outcome, Int(e.exitCode), Int(id)});
    }

    // Gives one row per camera with its newest reading; the higher id settles two at the same
    // time. The LEFT JOIN keeps cameras that have no reading, whose texts come out empty and whose
    // seenMs is 0.
    RecordStatus Cameras(const CameraFilter& filter, std::vector<CameraRow>* rows) override {
        Result r;
        const std::string sql =
            std::string("SELECT c.id, ") + kPlaceColumns +
            ", r.version_text, r.camera_type, r.model, r.at, r.who, r.via FROM cameras c" +
            kPlaceJoins +
            " LEFT JOIN readings r ON r.id = (SELECT r2.id FROM readings r2 WHERE r2.camera_id = "
            "c.id ORDER BY r2.at DESC, r2.id DESC LIMIT 1) WHERE ($1 = '' OR d.name = $1 OR "
            "d.fingerprint = $1) ORDER BY d.name, d.fingerprint, p.name, c.channel, c.rs485_id";
        if (auto s = Run(sql, {filter.dvr}, &r); !s.ok()) return s;
        for (int i = 0; i < r.Rows(); ++i) {
            CameraRow row;
            row.id = r.Int(i, 0);
            row.place = PlaceAt(r, i, 1);
            row.versionText = r.Text(i, 6);
            row.cameraType = r.Text(i, 7);
            row.model = r.Text(i, 8);
            row.seenMs = r.Time(i, 9);
            row.who = r.Text(i, 10);
            row.via = r.Text(i, 11);
            // Drops cameras whose version contains the given text: with "2.1", "V2.1.4" goes and
            // "V2.0.9" stays. A camera with no version read is kept, since it isn't known to have
            // that version.
            if (!filter.versionNot.empty() && !row.versionText.empty() &&
                row.versionText.find(filter.versionNot) != std::string::npos)
                continue;
            rows->push_back(std::move(row));
        }
        return {};
    }

    // Newest upgrade first. Each filter has a value that turns it off: an empty dvr or port,
    // rs485Id 0, limit 0.
    RecordStatus Upgrades(const UpgradeFilter& f, std::vector<UpgradeRow>* rows) override {
        Result r;
        const std::string sql =
            std::string("SELECT u.id, ") + kPlaceColumns +
            ", u.image_name, u.image_sha256, u.image_size, u.revision, u.loader, u.who, u.via, "
            "u.started, u.progress_at, u.ended, u.block, u.blocks, u.state, u.ok, u.outcome, "
            "u.exit_code FROM upgrades u JOIN cameras c ON c.id = u.camera_id" +
            kPlaceJoins +
            " WHERE ($1 = '' OR d.name = $1 OR d.fingerprint = $1) AND ($2 = '' OR p.name = $2) "
            "AND ($3::integer = 0 OR c.rs485_id = $3::integer) ORDER BY u.started DESC, u.id "
            "DESC LIMIT $4::bigint";
        // LIMIT NULL means no limit in PostgreSQL, while LIMIT 0 would return nothing, so 0 is
        // sent as NULL.
        const Param limit = f.limit == 0 ? Param() : Int(static_cast<int64_t>(f.limit));
        if (auto s = Run(sql, {f.dvr, f.port, Int(f.rs485Id), limit}, &r); !s.ok()) return s;
        for (int i = 0; i < r.Rows(); ++i) {
            UpgradeRow row;
            row.id = r.Int(i, 0);
            row.place = PlaceAt(r, i, 1);
            row.imageName = r.Text(i, 6);
            row.imageSha256 = r.Text(i, 7);
            row.imageSize = static_cast<uint64_t>(r.Int(i, 8));
            row.revision = r.Text(i, 9);
            row.loader = r.Int(i, 10) != 0;
            row.who = r.Text(i, 11);
            row.via = r.Text(i, 12);
            row.startMs = r.Time(i, 13);
            row.progressMs = r.Time(i, 14);
            row.endMs = r.Time(i, 15);
            row.block = static_cast<uint32_t>(r.Int(i, 16));
            row.blocks = static_cast<uint32_t>(r.Int(i, 17));
            row.state = r.Text(i, 18);
            // NULL means no result is recorded yet. Int would turn it into 0, which reads as a
            // failure, so row.ok is left untouched; exit_code below is treated alike, because 0
            // would look like a real code.
            if (!r.Null(i, 19)) row.ok = r.Int(i, 19) != 0;
            row.outcome = r.Text(i, 20);
            if (!r.Null(i, 21)) row.exitCode = static_cast<int>(r.Int(i, 21));
            rows->push_back(std::move(row));
        }
        return {};
    }

    RecordStatus Readings(std::vector<Reading>* rows) override {
        Result r;
        const std::string sql = std::string("SELECT ") + kPlaceColumns +
                                ", r.version_text, r.camera_type, r.model, r.at, r.who, r.via "
                                "FROM readings r JOIN cameras c ON c.id = r.camera_id" +
                                kPlaceJoins + " ORDER BY r.at, r.id";
        if (auto s = Run(sql, {}, &r); !s.ok()) return s;
        for (int i = 0; i < r.Rows(); ++i) {
            Reading x;
            x.place = PlaceAt(r, i, 0);
            x.versionText = r.Text(i, 5);
            x.cameraType = r.Text(i, 6);
            x.model = r.Text(i, 7);
            x.atMs = r.Time(i, 8);
            x.who = r.Text(i, 9);
            x.via = r.Text(i, 10);
            rows->push_back(std::move(x));
        }
        return {};
    }

    RecordStatus Prune(int64_t beforeMs, int* removed) override {
        *removed = 0;
        Tx t(*this);
        if (auto s = t.Begin(); !s.ok()) return s;
        Result r;
        // Each camera's newest reading survives whatever its age, so Cameras can still show its
        // last known version. A camera whose readings are all older than beforeMs keeps one of
        // them.
        if (auto s = Run("DELETE FROM readings WHERE at < $1 AND id <> (SELECT r2.id FROM "
                         "readings r2 WHERE r2.camera_id = readings.camera_id ORDER BY r2.at "
                         "DESC, r2.id DESC LIMIT 1)",
                         {UtcText(beforeMs)}, &r);
            !s.ok())
            return s;
        *removed += static_cast<int>(r.Changed());
        // Running upgrades stay however old they are, because EndUpgrade and MarkCutShort still
        // need the row.
        if (auto s = Run("DELETE FROM upgrades WHERE state <> $1 AND started < $2",
                         {kUpgradeRunning, UtcText(beforeMs)}, &r);
            !s.ok())
            return s;
        *removed += static_cast<int>(r.Changed());
        return t.Commit();
    }

    RecordStatus AddCampaign(const Campaign& c, int64_t* id) override {
        Result r;
        if (auto s = Run("INSERT INTO campaigns (name, image_name, image_sha256, state, plan, "
                         "created, changed) VALUES ($1, $2, $3, $4, $5, $6, $7) RETURNING id",
                         {c.name, c.imageName, c.imageSha256, c.state, c.plan, UtcText(c.createdMs),
                          UtcText(c.changedMs ? c.changedMs : c.createdMs)},
                         &r);
            !s.ok())
            return s;
        *id = r.Int(0, 0);
        return {};
    }

    RecordStatus SetCampaignState(int64_t id, const std::string& state, int64_t atMs) override {
        return Run("UPDATE campaigns SET state = $1, changed = $2 WHERE id = $3",
                   {state, UtcText(atMs), Int(id)});
    }

    RecordStatus GetCampaign(const std::string& name, std::optional<Campaign>* found) override {
        Result r;
        found->reset();
        if (auto s = Run("SELECT id, name, image_name, image_sha256, state, plan, created, "
                         "changed FROM campaigns WHERE name = $1",
                         {name}, &r);
            !s.ok())
            return s;
        if (r.Rows() == 1) *found = CampaignAt(r, 0);
        return {};
    }

    RecordStatus CampaignList(std::vector<Campaign>* rows) override {
        Result r;
        if (auto s = Run("SELECT id, name, image_name, image_sha256, state, plan, created, "
                         "changed FROM campaigns ORDER BY created DESC, id DESC",
                         {}, &r);
            !s.ok())
            return s;
        for (int i = 0; i < r.Rows(); ++i) rows->push_back(CampaignAt(r, i));
        return {};
    }

    // An upgradeId of 0 is stored as NULL, and CampaignCameras reads that NULL back as 0. c.place
    // isn't written: cameraId stands for it.
    RecordStatus AddCampaignCamera(const CampaignCamera& c) override {
        return Run(
            "INSERT INTO campaign_cameras (campaign_id, camera_id, state, attempts, "
            "upgrade_id, note, changed) VALUES ($1, $2, $3, $4, $5, $6, $7)",
            {Int(c.campaignId), Int(c.cameraId), c.state, Int(c.attempts),
             c.upgradeId != 0 ? Int(c.upgradeId) : Param(), c.note, UtcText(c.changedMs)});
    }

    RecordStatus UpdateCampaignCamera(const CampaignCamera& c) override {
        return Run(
            "UPDATE campaign_cameras SET state = $1, attempts = $2, upgrade_id = $3, note = "
            "$4, changed = $5 WHERE campaign_id = $6 AND camera_id = $7",
            {c.state, Int(c.attempts), c.upgradeId != 0 ? Int(c.upgradeId) : Param(), c.note,
             UtcText(c.changedMs), Int(c.campaignId), Int(c.cameraId)});
    }

    RecordStatus CampaignCameras(int64_t campaignId, std::vector<CampaignCamera>* rows) override {
        Result r;
        const std::string sql = std::string("SELECT k.campaign_id, k.camera_id, ") + kPlaceColumns +
                                ", k.state, k.attempts, k.upgrade_id, k.note, k.changed FROM "
                                "campaign_cameras k JOIN cameras c ON c.id = k.camera_id" +
                                kPlaceJoins +
                                " WHERE k.campaign_id = $1 ORDER BY d.name, p.name, c.channel, "
                                "c.rs485_id";
        if (auto s = Run(sql, {Int(campaignId)}, &r); !s.ok()) return s;
        for (int i = 0; i < r.Rows(); ++i) {
            CampaignCamera c;
            c.campaignId = r.Int(i, 0);
            c.cameraId = r.Int(i, 1);
            c.place = PlaceAt(r, i, 2);
            c.state = r.Text(i, 7);
            c.attempts = static_cast<int>(r.Int(i, 8));
            c.upgradeId = r.Int(i, 9);
            c.note = r.Text(i, 10);
            c.changedMs = r.Time(i, 11);
            rows->push_back(std::move(c));
        }
        return {};
    }

    // The leases run on the server's clock, so that laptops whose clocks differ agree on when
    // one runs out; the times given and returned stay on this machine's clock.
    RecordStatus TakeBusLease(const BusLease& lease, int64_t nowMs, bool* taken) override {
        *taken = false;
        // The look at the row and the change to it share a transaction, so the row lock taken by
        // FOR UPDATE lasts until the commit and no other runner can claim the bus in between.
        Tx t(*this);
        if (auto s = t.Begin(); !s.ok()) return s;
        int64_t shift = 0;
        if (auto s = ClockShift(nowMs, &shift); !s.ok()) return s;
        // Moves the end onto the server's clock. If the server is 500 ms ahead, shift is 500 and
        // an end at 30000 here is stored as 30500; BusLeases takes the 500 off again.
        const std::string until = UtcText(lease.leaseUntilMs + shift);
        Result r;
        // A lease that another runner is taking or renewing right now is skipped, not waited
        // for: it is that runner's.
        if (auto s = Run("SELECT holder, lease_until FROM bus_leases WHERE campaign_id = $1 AND "
                         "bus_key = $2 FOR UPDATE SKIP LOCKED",
                         {Int(lease.campaignId), lease.busKey}, &r);
            !s.ok())
            return s;
        // No row came back either because there is none or because it is locked and was skipped.
        // The INSERT tells them apart: it adds 1 row in the first case, and 0 when the key is
        // already there.
        if (r.Rows() == 0) {
            Result ins;
            if (auto s = Run("INSERT INTO bus_leases (campaign_id, bus_key, holder, lease_until) "
                             "VALUES ($1, $2, $3, $4) ON CONFLICT (campaign_id, bus_key) DO "
                             "NOTHING",
                             {Int(lease.campaignId), lease.busKey, lease.holder, until}, &ins);
                !s.ok())
                return s;
            *taken = ins.Changed() == 1;
            if (!*taken) {
                // The row is there, looked at by another runner right now. Its holder renews
                // it all the same (waiting the moment that look takes): a lease must not lapse
                // because someone else glanced at it.
                Result renew;
                // The holder test keeps this from taking over a bus: for anyone but the current
                // holder it changes 0 rows and *taken stays false.
                if (auto s =
                        Run("UPDATE bus_leases SET lease_until = $1 WHERE campaign_id = $2 "
                            "AND bus_key = $3 AND holder = $4",
                            {until, Int(lease.campaignId), lease.busKey, lease.holder}, &renew);
                    !s.ok())
                    return s;
                *taken = renew.Changed() == 1;
            }
        } else if (r.Text(0, 0) == lease.holder || r.Time(0, 1) < nowMs + shift) {
            // Reached by the holder renewing, or by anyone once the lease has run out: nowMs +
            // shift is the server's time as ClockShift read it. A lease ending exactly then is
            // still held. In the remaining case, a live lease of another holder, nothing changes
            // and the method returns ok with *taken false.
            if (auto s = Run("UPDATE bus_leases SET holder = $1, lease_until = $2 WHERE "
                             "campaign_id = $3 AND bus_key = $4",
                             {lease.holder, until, Int(lease.campaignId), lease.busKey});
                !s.ok())
                return s;
            *taken = true;
        }
        // The caller may act on the bus only after the commit; if that fails, the lease isn't
        // known to be stored, so *taken is withdrawn.
        if (auto s = t.Commit(); !s.ok()) {
            *taken = false;
            return s;
        }
        return {};
    }

    // The holder test keeps a runner whose lease ran out and went to another from deleting the new
    // holder's row. Deleting nothing is ok too.
    RecordStatus ReleaseBusLease(int64_t campaignId, const std::string& busKey,
                                 const std::string& holder) override {
        return Run("DELETE FROM bus_leases WHERE campaign_id = $1 AND bus_key = $2 AND holder = $3",
                   {Int(campaignId), busKey, holder});
    }

    RecordStatus BusLeases(int64_t campaignId, std::vector<BusLease>* rows) override {
        int64_t shift = 0;
        if (auto s = ClockShift(NowUtcMs(), &shift); !s.ok()) return s;
        Result r;
        if (auto s = Run("SELECT campaign_id, bus_key, holder, lease_until FROM bus_leases WHERE "
                         "campaign_id = $1 ORDER BY bus_key",
                         {Int(campaignId)}, &r);
            !s.ok())
            return s;
        for (int i = 0; i < r.Rows(); ++i)
            rows->push_back({r.Int(i, 0), r.Text(i, 1), r.Text(i, 2), r.Time(i, 3) - shift});
        return {};
    }

  private:
    // A transaction that rolls back unless committed.
    class Tx {
      public:
        explicit Tx(PostgresRecord& db) : db_(db) {}
        // Runs on early returns. The statement's error is already in the returned status, and the
        // rollback's own result is dropped so that it can't replace it. A failed COMMIT leaves
        // done_ false and is rolled back too.
        ~Tx() {
            if (began_ && !done_) db_.Run("ROLLBACK", {});
        }
        Tx(const Tx&) = delete;
        Tx& operator=(const Tx&) = delete;
        RecordStatus Begin() {
            auto s = db_.Run("BEGIN", {});
            began_ = s.ok();
            return s;
        }
        RecordStatus Commit() {
            auto s = db_.Run("COMMIT", {});
            done_ = s.ok();
            return s;
        }

      private:
        PostgresRecord& db_;
        bool began_ = false;
        bool done_ = false;
    };

    // The server's clock less this machine's, in ms.
    RecordStatus ClockShift(int64_t nowMs, int64_t* shift) {
        Result r;
        // clock_timestamp moves on during a transaction, while now() stays at its start, and
        // TakeBusLease asks inside one. With the server at 10500 and nowMs 10000, shift is 500.
        if (auto s = Run("SELECT (extract(epoch FROM clock_timestamp()) * 1000)::bigint", {}, &r);
            !s.ok())
            return s;
        *shift = r.Int(0, 0) - nowMs;
        return {};
    }

    // Every statement of the class goes through here. On failure *out keeps what it held.
    // PQexecParams accepts a single command per call, so several can't be joined with semicolons.
    RecordStatus Run(const std::string& sql, const std::vector<Param>& params,
                     Result* out = nullptr) {
        // A connection that broke (the network went) is made again before a statement that
        // begins anew; within a transaction the error stands.
        if (PQstatus(conn_) == CONNECTION_BAD && PQtransactionStatus(conn_) != PQTRANS_INTRANS)
            PQreset(conn_);
        // The pointers borrow from params, which must live until the call returns. An empty
        // optional becomes a null pointer, which libpq sends as SQL NULL; an empty string stays
        // one.
        std::vector<const char*> values;
        values.reserve(params.size());
        for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
        Result r(PQexecParams(conn_, sql.c_str(), static_cast<int>(values.size()), nullptr,
                              values.data(), nullptr, nullptr, 0));
        if (r.Status() != PGRES_COMMAND_OK && r.Status() != PGRES_TUPLES_OK) {
            std::string message = PQerrorMessage(conn_);
            while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
                message.pop_back();
            return RecordStatus::Fail("The record " + where_ + " failed: " + message);
        }
        if (out) *out = std::move(r);
        return {};
    }

    PGconn* conn_;
    std::string where_;
};

}  // namespace

// Parses the URL only to check it, then connects with the URL itself, migrates and marks dead
// upgrades. The result is null unless all of that worked, and *status is set either way.
std::unique_ptr<RecordStore> OpenPostgresRecord(const std::string& url, RecordStatus* status) {
    char* problem = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &problem);
    if (!options) {
        *status = RecordStatus::Fail("'" + url + "' is not a PostgreSQL URL" +
                                     (problem ? std::string(": ") + problem : std::string(".")));
        PQfreemem(problem);
        return nullptr;
    }
    bool password = false, sslmode = false, remote = false;
    for (PQconninfoOption* o = options; o->keyword; ++o) {
        if (!o->val || !*o->val) continue;
        const std::string key = o->keyword, value = o->val;
        if (key == "password") password = true;
        if (key == "sslmode") sslmode = true;
        if (key == "host" || key == "hostaddr") {
            // A host option may list several, split by commas. For "localhost,db2" the comma is at
            // 9, so the second round starts at 10, and db2 makes remote true. The <= lets an empty
            // entry after a trailing comma be read too. One remote host is enough.
            for (size_t at = 0; at <= value.size();) {
                const size_t comma = std::min(value.find(',', at), value.size());
                remote = remote || !LocalHost(value.substr(at, comma - at));
                at = comma + 1;
            }
        }
    }
    PQconninfoFree(options);
    if (password) {
        *status = RecordStatus::Fail(
            "The PostgreSQL URL carries a password, which every user of this machine could "
            "read on the command line. Put it in ~/.pgpass (or the file PGPASSFILE names) and "
            "give the URL without it.");
        return nullptr;
    }
    // The URL first, expanded; then what it leaves open.
    std::vector<const char*> keys{"dbname", "application_name"};
    std::vector<const char*> values{url.c_str(), "kestrune"};
    // verify-full checks both the certificate and the host name. For a repeated key libpq keeps
    // the last value, so this is added only when the URL gives no sslmode of its own.
    if (remote && !sslmode) {
        keys.push_back("sslmode");
        values.push_back("verify-full");
    }
    keys.push_back(nullptr);
    values.push_back(nullptr);
    // The 1 asks libpq to read dbname as a whole connection string, not as a database's name.
    PGconn* conn = PQconnectdbParams(keys.data(), values.data(), 1);
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string message = conn ? PQerrorMessage(conn) : "out of memory";
        while (!message.empty() && (message.back() == '\n' || message.back() == ' '))
            message.pop_back();
        PQfinish(conn);
        *status = RecordStatus::Fail("Cannot reach the record " + url + ": " + message);
        return nullptr;
    }
    // From here the record owns conn, so the failure return below closes it too.
    auto record = std::make_unique<PostgresRecord>(conn, url);
    RecordStatus s = record->Migrate();
    int marked = 0;
    if (s.ok()) s = record->MarkCutShort(NowUtcMs(), DefaultAlive, &marked);
    if (!s.ok()) {
        *status = s;
        return nullptr;
    }
    *status = {};
    return record;
}

}  // namespace kes::record
