/*
 * Takes a non-empty environment value as it stands, "off" included, and otherwise joins the data
 * folder and the file name.
 */
#include "record/RecordPaths.h"

#include <cstdlib>
#include <filesystem>

#include "core/Utf8Path.h"

namespace kes::record {

std::string TechnicianRecordPath() {
    if (const char* chosen = std::getenv(kRecordEnv); chosen && *chosen) return chosen;
    const std::string folder = UserDataFolder();
    if (folder.empty()) return {};
    return Utf8String(Utf8Path(folder) / kRecordFileName);
}

}  // namespace kes::record
