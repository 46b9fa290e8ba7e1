// The record's rows as JSON: the export (kestrune-cli record export --json, docs/record.md)
// and the daemon's answer to a record query over the link. Reading JSON back takes only what
// fits the documented shape: anything else is refused as a whole, never half taken.
#pragma once

#include <string>
#include <vector>

#include "record/RecordStore.h"

namespace kes::record {

// The export's version, "kestruneRecord": 1.
constexpr int kExportVersion = 1;

std::string CamerasJson(const std::vector<CameraRow>& rows);
std::string UpgradesJson(const std::vector<UpgradeRow>& rows);
// The whole export: the inventory, every reading and the history; source names the record.
std::string ExportJson(const std::string& source, const std::vector<CameraRow>& cameras,
                       const std::vector<Reading>& readings,
                       const std::vector<UpgradeRow>& upgrades, int64_t nowMs);

// Back from CamerasJson and UpgradesJson; false (and nothing added) for a text of another
// shape.
bool ParseCamerasJson(const std::string& text, std::vector<CameraRow>* rows);
bool ParseUpgradesJson(const std::string& text, std::vector<UpgradeRow>* rows);

// The refusal of a record query ({"error": "..."}); empty when the text is no refusal.
std::string RecordErrorText(const std::string& text);

// What a record query over the link asks: "cameras" with their filter, or "upgrades".
struct RecordQuery {
    std::string what;  // "cameras" or "upgrades"
    CameraFilter cameras;
    UpgradeFilter upgrades;
};
std::string QueryJson(const RecordQuery& query);
bool ParseQueryJson(const std::string& text, RecordQuery* query);

}  // namespace kes::record
