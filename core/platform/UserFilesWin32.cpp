#include <cstdlib>

#include "core/Utf8Path.h"
#include "core/platform/Win32Text.h"

namespace kes {

std::FILE* OpenFileUtf8(const std::string& utf8, const char* mode) {
    return _wfopen(win32::Widen(utf8).c_str(), win32::Widen(mode).c_str());
}

// The user's roaming application data, where Windows programs keep what follows the user.
std::string UserConfigFolder() {
    if (const wchar_t* appData = _wgetenv(L"APPDATA"); appData && *appData)
        return Utf8String(std::filesystem::path(appData) / L"kestrune");
    return {};
}

}  // namespace kes
