/*
 * Turns a camera session's outcomes into rows of the record: a reading for a camera that gave its
 * version, and one row for an upgrade that Begin opens and End closes. Begin hands back a wrapper
 * around the link, and the download has to go through that wrapper for its blocks to be counted.
 * ticket_, counting_ and blocks_ carry the open upgrade from Begin to End, so one object holds one
 * upgrade at a time. Without a recorder, Read and End do nothing and Begin returns the caller's
 * own link.
 */
#include "cli/SessionRecord.h"

#include <cstdlib>

#include "camera/ReplyParser.h"
#include "cli/CameraSession.h"
#include "record/Schema.h"

namespace kes::cli {
namespace {

std::string FileName(const std::string& path) {
    // Both separators count, so a Windows path is cut to its last part too.
    const size_t slash = path.find_last_of("/\\");
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string LocalUserName() {
    for (const char* name : {"USER", "LOGNAME", "USERNAME"}) {
        // A variable that is set but empty is passed over like a missing one.
        if (const char* value = std::getenv(name); value && *value) return value;
    }
    return "unknown";
}

void SessionRecord::Attach(record::Recorder* recorder, record::CameraPlace where, std::string who,
                           std::function<std::string()> dvrKey) {
    recorder_ = recorder;
    where_ = std::move(where);
    who_ = std::move(who);
    dvrKey_ = std::move(dvrKey);
}

record::CameraPlace SessionRecord::Place(const CameraOutcome& outcome) {
    if (dvrKey_) {
        // The fingerprint is kept in where_, so an empty answer later leaves the last known key
        // standing.
        if (std::string key = dvrKey_(); !key.empty()) where_.dvrFingerprint = std::move(key);
    }
    record::CameraPlace place = where_;
    place.rs485Id = outcome.id;
    // The outcome's own channel wins; with 0 the one set by SetChannel stays.
    if (outcome.channel != 0) place.channel = outcome.channel;
    return place;
}

void SessionRecord::Read(const CameraOutcome& outcome, uint8_t modelVariant) {
    if (!recorder_ || outcome.versionBefore.empty()) return;
    record::Reading r;
    r.place = Place(outcome);
    r.versionText = outcome.versionBefore;
    r.cameraType = outcome.cameraType;
    // The letter's position plus one is the type: "D" is at index 2 and gives 3. A letter not in
    // the list gives npos, which wraps to 0.
    const uint8_t type =
        outcome.cameraType.empty()
            ? 0
            : static_cast<uint8_t>(std::string("BMDS").find(outcome.cameraType) + 1);
    if (const char* model = ModelName(type, modelVariant)) r.model = model;
    r.atMs = record::NowUtcMs();
    r.who = who_;
    r.via = record::kViaCli;
    recorder_->AddReading(std::move(r));
}

BusLink& SessionRecord::Begin(BusLink& link, const CameraOutcome& outcome,
                              const UpgradeOptions& upgrade, int rev, uint32_t blocks) {
    if (!recorder_) return link;
    record::UpgradeStart u;
    u.place = Place(outcome);
    // The image the camera is put on: the firmware, else the loader alone.
    const bool firmware = !upgrade.firmware.empty();
    const auto& image = firmware ? upgrade.firmwareImage : upgrade.loaderImage;
    u.imageName = FileName(firmware ? upgrade.firmware : upgrade.loader);
    if (firmware && !upgrade.loader.empty()) u.imageName += " + " + FileName(upgrade.loader);
    if (image) {
        u.imageSha256 = image->checksum.sha256;
        u.imageSize = image->bytes.size();
    }
    u.revision = std::to_string(rev);
    // An upgrade without firmware sends the loader alone, so its row is marked as a loader's as
    // well.
    u.loader = upgrade.loaderUpgrade || !firmware;
    u.who = who_;
    u.via = record::kViaCli;
    u.startMs = record::NowUtcMs();
    u.blocks = blocks;
    blocks_ = blocks;
    ticket_ = recorder_->BeginUpgrade(std::move(u));
    // The callback holds this object and its own copy of the ticket, so the object must outlive
    // the returned link.
    counting_ = std::make_unique<record::BlockCountingLink>(
        link, [this, ticket = ticket_](uint32_t sent) { recorder_->Progress(ticket, sent); });
    return *counting_;
}

void SessionRecord::End(const CameraOutcome& outcome) {
    // Ticket 0 means that no upgrade is open, which makes a second End harmless.
    if (!recorder_ || ticket_ == 0) return;
    record::UpgradeEnd e;
    e.endMs = record::NowUtcMs();
    e.block = counting_ ? counting_->BlocksSent() : 0;
    e.ok = outcome.exitCode == kExitOk;
    e.outcome = outcome.result;
    // The message is added only when it says something the result does not.
    if (!outcome.message.empty() && outcome.message != outcome.result)
        e.outcome += (e.outcome.empty() ? "" : " ") + outcome.message;
    const std::string at = "block " + std::to_string(e.block) + " of " + std::to_string(blocks_);
    // Stopped by Ctrl-C or SIGTERM: the camera is left inside its download, as after a cut.
    if (outcome.exitCode == kExitInterrupted) {
        e.cutShort = true;
        e.outcome = record::CutShortText(e.block, blocks_) + " (the run was stopped)";
    } else if (outcome.exitCode == kExitPortLost)
        e.outcome = "the link was lost at " + at;
    else if (!e.ok)
        e.outcome += " (ended at " + at + ")";
    e.exitCode = outcome.exitCode;
    recorder_->EndUpgrade(ticket_, std::move(e));
    ticket_ = 0;
    counting_.reset();
}

}  // namespace kes::cli
