// The record: every camera seen, every reading and every upgrade, and the campaigns built on
// them. One interface for each place the record is kept (a SQLite file on a laptop or in the
// daemon's state folder, a team's PostgreSQL), one schema for all of them (record/Schema.h).
//
// Threads: a store is used by one thread at a time (the Recorder's writer, or a command that
// reads it). It never sits on the protocol's thread: the Recorder queues the writes.
//
// Errors are values: every call returns a RecordStatus, empty when it went well.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kes::record {

// What went wrong, for a person; empty when nothing did.
struct RecordStatus {
    std::string error;
    bool ok() const { return error.empty(); }
    static RecordStatus Fail(std::string text) { return {std::move(text)}; }
};

// Through what a reading or an upgrade was made (the `via` column).
inline constexpr char kViaWindow[] = "window";
inline constexpr char kViaCli[] = "cli";
inline constexpr char kViaConsole[] = "console";
inline constexpr char kViaLink[] = "link";  // a link client, as the daemon saw it

// The states of an upgrade's row.
inline constexpr char kUpgradeRunning[] = "running";
inline constexpr char kUpgradeEnded[] = "ended";
inline constexpr char kUpgradeCutShort[] = "cut short";

// Where a camera hangs: the DVR (by its key's fingerprint; empty for a local serial port of
// this machine), the DVR's port ("COM2", "CoC", or a local device's path), the coax channel
// (0 on a serial port) and the RS485 ID.
struct CameraPlace {
    std::string dvrFingerprint;
    std::string dvrName;  // the name the technician knows it by; kept up to date
    std::string port;
    int channel = 0;
    int rs485Id = 0;
};

// Times are milliseconds since 1970-01-01 UTC; the schema keeps them as UTC ISO-8601 text.
struct Reading {
    CameraPlace place;
    std::string versionText;
    std::string cameraType;  // "B", "M", "D", "S"; empty when unknown
    std::string model;
    int64_t atMs = 0;
    std::string who;
    std::string via;
};

struct UpgradeStart {
    CameraPlace place;
    std::string imageName;  // the file's name, without its folder
    std::string imageSha256;
    uint64_t imageSize = 0;
    std::string revision;  // the model revision chosen: "1" or "2"
    bool loader = false;   // written as a loader image
    std::string who;
    std::string via;
    int64_t startMs = 0;
    uint32_t blocks = 0;  // the blocks of every image the download sends
    // Which process holds the row while it runs (ProcessToken()): a row left running by a
    // process that is gone was cut short.
    std::string holder;
};

struct UpgradeEnd {
    int64_t endMs = 0;
    uint32_t block = 0;  // the blocks that went out
    bool ok = false;
    std::string outcome;  // the status line's last text, or why it stopped
    int exitCode = 0;
    // Ended before its time by a stop of its holder (the daemon stopping): kept as cut short.
    bool cutShort = false;
};

// One row of the history.
struct UpgradeRow {
    int64_t id = 0;
    CameraPlace place;
    std::string imageName;
    std::string imageSha256;
    uint64_t imageSize = 0;
    std::string revision;
    bool loader = false;
    std::string who;
    std::string via;
    int64_t startMs = 0;
    int64_t progressMs = 0;  // when the block was last written
    int64_t endMs = 0;       // 0 while running
    uint32_t block = 0;
    uint32_t blocks = 0;
    std::string state;  // kUpgradeRunning, kUpgradeEnded, kUpgradeCutShort
    std::optional<bool> ok;
    std::string outcome;
    std::optional<int> exitCode;
};

// One camera of the inventory: its last reading.
struct CameraRow {
    int64_t id = 0;
    CameraPlace place;
    std::string versionText;
    std::string cameraType;
    std::string model;
    int64_t seenMs = 0;
    std::string who;
    std::string via;
};

struct CameraFilter {
    std::string versionNot;  // leave out cameras whose version text holds this
    std::string dvr;         // only this DVR, by name or fingerprint
};

struct UpgradeFilter {
    std::string dvr;  // by name or fingerprint
    std::string port;
    int rs485Id = 0;   // 0: any
    size_t limit = 0;  // the newest this many; 0: all
};

// --- campaigns: a planned upgrade of many cameras, their states, and the bus leases that
// let several laptops share the work without two on one bus.

struct Campaign {
    int64_t id = 0;
    std::string name;
    std::string imageName;
    std::string imageSha256;
    std::string state;  // the campaign's own words ("planned", "running", "stopped", "done")
    std::string plan;   // the campaign's settings as the campaign code writes them (JSON)
    int64_t createdMs = 0;
    int64_t changedMs = 0;
};

struct CampaignCamera {
    int64_t campaignId = 0;
    int64_t cameraId = 0;
    CameraPlace place;  // filled by queries
    std::string state;  // the campaign code's states ("waiting", "canary", "done", "failed", ...)
    int attempts = 0;
    int64_t upgradeId = 0;  // the last upgrade run for it; 0 none
    std::string note;
    int64_t changedMs = 0;
};

// A bus (a DVR's port, or a local port) held for a campaign by one worker until leaseUntilMs.
struct BusLease {
    int64_t campaignId = 0;
    std::string busKey;
    std::string holder;
    int64_t leaseUntilMs = 0;
};

class RecordStore {
  public:
    virtual ~RecordStore() = default;

    // Where the store is, for a person ("/home/x/.local/share/kestrune/record.sqlite").
    virtual std::string Where() const = 0;

    // Marks every row left running by a holder that is gone (alive() says no) as cut short at
    // its block: "cut short at block N of M". *marked: how many. The stores call it on open.
    virtual RecordStatus MarkCutShort(int64_t nowMs, bool (*alive)(const std::string& holder),
                                      int* marked) = 0;

    virtual RecordStatus AddReading(const Reading& reading) = 0;
    // Writes the upgrade's row, state running, block 0; *id is its key.
    virtual RecordStatus BeginUpgrade(const UpgradeStart& start, int64_t* id) = 0;
    virtual RecordStatus UpgradeProgress(int64_t id, uint32_t block, int64_t atMs) = 0;
    virtual RecordStatus EndUpgrade(int64_t id, const UpgradeEnd& end) = 0;

    // The inventory: each camera with its last reading, ordered by DVR, port, channel, ID.
    virtual RecordStatus Cameras(const CameraFilter& filter, std::vector<CameraRow>* rows) = 0;
    // The history, newest first.
    virtual RecordStatus Upgrades(const UpgradeFilter& filter, std::vector<UpgradeRow>* rows) = 0;
    // Every reading, oldest first (the export).
    virtual RecordStatus Readings(std::vector<Reading>* rows) = 0;
    // Drops readings and ended upgrades older than beforeMs; the cameras and their last
    // reading stay. *removed: rows removed.
    virtual RecordStatus Prune(int64_t beforeMs, int* removed) = 0;

    // The camera's key at a place, made when new.
    virtual RecordStatus CameraAt(const CameraPlace& place, int64_t* cameraId) = 0;

    // Campaigns.
    virtual RecordStatus AddCampaign(const Campaign& campaign, int64_t* id) = 0;
    virtual RecordStatus SetCampaignState(int64_t id, const std::string& state, int64_t atMs) = 0;
    virtual RecordStatus GetCampaign(const std::string& name, std::optional<Campaign>* found) = 0;
    // Every campaign, the newest first.
    virtual RecordStatus CampaignList(std::vector<Campaign>* rows) = 0;
    virtual RecordStatus AddCampaignCamera(const CampaignCamera& camera) = 0;
    // Sets state, attempts, upgradeId and note of one camera of a campaign.
    virtual RecordStatus UpdateCampaignCamera(const CampaignCamera& camera) = 0;
    virtual RecordStatus CampaignCameras(int64_t campaignId, std::vector<CampaignCamera>* rows) = 0;
    // Takes the bus for holder when it is free, its lease has run out (before nowMs), or
    // holder has it already; *taken says whether it now is holder's, until leaseUntilMs.
    virtual RecordStatus TakeBusLease(const BusLease& lease, int64_t nowMs, bool* taken) = 0;
    virtual RecordStatus ReleaseBusLease(int64_t campaignId, const std::string& busKey,
                                         const std::string& holder) = 0;
    virtual RecordStatus BusLeases(int64_t campaignId, std::vector<BusLease>* rows) = 0;
};

// "cut short at block N of M": the outcome of an upgrade found left running.
std::string CutShortText(uint32_t block, uint32_t blocks);

}  // namespace kes::record
