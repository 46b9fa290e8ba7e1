/*
 * Builds the known_dvrs path under XDG_CONFIG_HOME, or under .config in HOME when that is unset or
 * empty; without either it is empty.
 */
#include <cstdlib>
#include <filesystem>

#include "dvr/KnownDvrs.h"

namespace kes {

namespace fs = std::filesystem;

std::string DefaultKnownDvrsFile() {
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return (fs::path(xdg) / "kestrune" / "known_dvrs").string();
    if (const char* home = std::getenv("HOME"); home && *home)
        return (fs::path(home) / ".config" / "kestrune" / "known_dvrs").string();
    return {};
}

}  // namespace kes
