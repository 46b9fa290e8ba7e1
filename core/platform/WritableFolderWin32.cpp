#include <windows.h>

#include <filesystem>

#include "core/platform/WritableFolder.h"

namespace kes {

bool CanWriteInFolder(const std::string& folder) {
    // The folder's attributes say nothing of its access list (Program Files is not read-only,
    // yet closed to users): the one sure answer is to create a file there, which goes again at
    // once.
    const std::wstring probe =
        (std::filesystem::u8path(folder) /
         (L"kes-write-probe-" + std::to_wstring(GetCurrentProcessId()) + L".tmp"))
            .wstring();
    HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    CloseHandle(h);
    return true;
}

}  // namespace kes
