// The record in a SQLite file: the technician's (record.sqlite in the user's data folder) and
// the daemon's (in its state folder). WAL, so that a reader (kestrune-cli record ...) never
// waits for the writer and a cut leaves the last written rows whole; every statement with
// bound parameters.
#pragma once

#include <memory>
#include <string>

#include "record/RecordStore.h"

struct sqlite3;

namespace kes::record {

struct SqliteOpen {
    // Only read: no file is made, nothing migrated or marked (a record shown to a person while
    // its owner writes it).
    bool readOnly = false;
    // Whether the process of a running row's holder still runs; the real check by default.
    bool (*alive)(const std::string& holder) = nullptr;
    // Marks what the last holders left running as cut short (on by default).
    bool markCutShort = true;
};

class SqliteRecord final : public RecordStore {
  public:
    // Opens the record at path, making it (and migrating it to this build's schema) when
    // needed; nullptr with the reason in *status when it cannot. *cutShort, when given: how
    // many upgrades the open found cut short.
    static std::unique_ptr<SqliteRecord> Open(const std::string& path, const SqliteOpen& how,
                                              RecordStatus* status, int* cutShort = nullptr);
    ~SqliteRecord() override;
    SqliteRecord(const SqliteRecord&) = delete;
    SqliteRecord& operator=(const SqliteRecord&) = delete;

    // The schema version the file holds.
    int SchemaVersion();

    std::string Where() const override { return path_; }
    RecordStatus MarkCutShort(int64_t nowMs, bool (*alive)(const std::string& holder),
                              int* marked) override;
    RecordStatus AddReading(const Reading& reading) override;
    RecordStatus BeginUpgrade(const UpgradeStart& start, int64_t* id) override;
    RecordStatus UpgradeProgress(int64_t id, uint32_t block, int64_t atMs) override;
    RecordStatus EndUpgrade(int64_t id, const UpgradeEnd& end) override;
    RecordStatus Cameras(const CameraFilter& filter, std::vector<CameraRow>* rows) override;
    RecordStatus Upgrades(const UpgradeFilter& filter, std::vector<UpgradeRow>* rows) override;
    RecordStatus Readings(std::vector<Reading>* rows) override;
    RecordStatus Prune(int64_t beforeMs, int* removed) override;
    RecordStatus CameraAt(const CameraPlace& place, int64_t* cameraId) override;
    RecordStatus AddCampaign(const Campaign& campaign, int64_t* id) override;
    RecordStatus SetCampaignState(int64_t id, const std::string& state, int64_t atMs) override;
    RecordStatus GetCampaign(const std::string& name, std::optional<Campaign>* found) override;
    RecordStatus CampaignList(std::vector<Campaign>* rows) override;
    RecordStatus AddCampaignCamera(const CampaignCamera& camera) override;
    RecordStatus UpdateCampaignCamera(const CampaignCamera& camera) override;
    RecordStatus CampaignCameras(int64_t campaignId, std::vector<CampaignCamera>* rows) override;
    RecordStatus TakeBusLease(const BusLease& lease, int64_t nowMs, bool* taken) override;
    RecordStatus ReleaseBusLease(int64_t campaignId, const std::string& busKey,
                                 const std::string& holder) override;
    RecordStatus BusLeases(int64_t campaignId, std::vector<BusLease>* rows) override;

    // Runs the migrations up to `version` only (tests of the migrations).
    RecordStatus MigrateTo(int version);

  private:
    SqliteRecord(sqlite3* db, std::string path);
    RecordStatus Exec(const std::string& sql);
    RecordStatus Fail(const std::string& what) const;

    sqlite3* db_;
    std::string path_;
};

}  // namespace kes::record
