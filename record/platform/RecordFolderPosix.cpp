/*
 * Finds the per-user data folder from the environment, XDG_DATA_HOME before HOME, treating a
 * variable set to nothing as unset.
 */
#include <cstdlib>
#include <filesystem>

#include "record/RecordPaths.h"

namespace kes::record {

std::string UserDataFolder() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && *xdg)
        return (std::filesystem::path(xdg) / "kestrune").string();
    if (const char* home = std::getenv("HOME"); home && *home)
        return (std::filesystem::path(home) / ".local" / "share" / "kestrune").string();
    return {};
}

}  // namespace kes::record
