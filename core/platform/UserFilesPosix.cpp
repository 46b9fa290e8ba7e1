/*
 * Opens files by their UTF-8 bytes unchanged and finds the settings folder from the environment.
 */
#include <cstdlib>

#include "core/Utf8Path.h"

namespace kes {

std::FILE* OpenFileUtf8(const std::string& utf8, const char* mode) {
    return std::fopen(utf8.c_str(), mode);
}

std::string UserConfigFolder() {
    // A variable set to nothing counts as unset, so HOME is tried next.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && *xdg)
        return (std::filesystem::path(xdg) / "kestrune").string();
    if (const char* home = std::getenv("HOME"); home && *home)
        return (std::filesystem::path(home) / ".config" / "kestrune").string();
    return {};
}

}  // namespace kes
