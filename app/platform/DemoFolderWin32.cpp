#include <windows.h>

#include <random>
#include <string>

#include "app/platform/DemoFolder.h"

namespace kes {

std::filesystem::path MakeDemoFolder() {
    // %TEMP%, in the user's profile: a new folder there inherits an access list that lets
    // only the user (and the system) in.
    wchar_t temp[MAX_PATH + 1];
    const DWORD n = GetTempPathW(MAX_PATH + 1, temp);
    if (n == 0 || n > MAX_PATH) return {};
    const std::filesystem::path base(std::wstring(temp, n));
    std::random_device random;
    for (int attempt = 0; attempt < 100; ++attempt) {
        const std::filesystem::path folder = base / (L"kestrune-demo-" + std::to_wstring(random()));
        if (CreateDirectoryW(folder.c_str(), nullptr)) return folder;
        if (GetLastError() != ERROR_ALREADY_EXISTS) return {};
    }
    return {};
}

}  // namespace kes
