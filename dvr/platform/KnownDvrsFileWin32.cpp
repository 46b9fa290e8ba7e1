#include <cstdlib>
#include <filesystem>

#include "dvr/KnownDvrs.h"

namespace kes {

// The user's roaming application data, where Windows programs keep what follows the user.
std::string DefaultKnownDvrsFile() {
    if (const wchar_t* appData = _wgetenv(L"APPDATA"); appData && *appData)
        return (std::filesystem::path(appData) / "kestrune" / "known_dvrs").string();
    return {};
}

}  // namespace kes
