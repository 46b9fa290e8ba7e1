/*
 * Decides from the record whether a camera can be left out of an upgrade. Send looks up the
 * version the camera had after its last upgrade with this image and compares it with the version
 * just read. A gap in the evidence, such as a failed query or no later reading, comes back as an
 * empty string and means the camera is upgraded.
 */
#include "cli/SkipDone.h"

#include <utility>
#include <vector>

namespace kes::cli {

std::string VersionAfterUpgrade(record::RecordStore& store, const record::CameraPlace& place,
                                const std::string& sha256) {
    record::UpgradeFilter filter;
    filter.dvr = place.dvrFingerprint;
    filter.port = place.port;
    filter.rs485Id = place.rs485Id;
    std::vector<record::UpgradeRow> upgrades;
    if (!store.Upgrades(filter, &upgrades).ok()) return {};
    const record::UpgradeRow* done = nullptr;
    for (const auto& u : upgrades) {  // newest first
        // The filter carries no channel, so rows of other channels on the same port are passed
        // over here.
        if (u.place.channel != place.channel) continue;
        if (u.imageSha256 == sha256 && u.ok.value_or(false)) done = &u;
        break;  // only the camera's last upgrade counts: a later one put something else on it
    }
    if (!done) return {};
    std::vector<record::Reading> readings;
    if (!store.Readings(&readings).ok()) return {};
    for (const auto& r : readings) {  // oldest first: the first reading after the upgrade
        const auto& p = r.place;
        // A reading made in the same millisecond as the upgrade's end still counts as after it.
        if (r.atMs >= done->endMs && p.dvrFingerprint == place.dvrFingerprint &&
            p.port == place.port && p.channel == place.channel && p.rs485Id == place.rs485Id)
            return r.versionText;
    }
    return {};
}

SkipDoneWatch::SkipDoneWatch(record::Recorder& recorder, std::string dvrKey, std::string port,
                             int channel, std::string sha256)
    : recorder_(recorder),
      dvrKey_(std::move(dvrKey)),
      port_(std::move(port)),
      channel_(channel),
      sha256_(std::move(sha256)) {}

bool SkipDoneWatch::Send(CameraOutcome& outcome) {
    // Without a version or a digest there is nothing to compare, so the upgrade goes ahead.
    if (outcome.versionBefore.empty() || sha256_.empty()) return true;
    std::string after;
    const record::CameraPlace place{dvrKey_, "", port_, channel_, outcome.id};
    recorder_.Run([&](record::RecordStore* store) {
        // With no store, after stays empty and the camera is not skipped.
        if (store) after = VersionAfterUpgrade(*store, place, sha256_);
    });
    if (after.empty() || after != outcome.versionBefore) return true;
    outcome.result = "skipped: the record shows this image done, and its version reads as after";
    return false;
}

}  // namespace kes::cli
