#include <cstdlib>
#include <filesystem>

#include "core/Utf8Path.h"
#include "record/RecordPaths.h"

namespace kes::record {

// The user's local (not roaming) application data: a record is this machine's.
std::string UserDataFolder() {
    if (const wchar_t* local = _wgetenv(L"LOCALAPPDATA"); local && *local)
        return Utf8String(std::filesystem::path(local) / L"Kestrune");
    return {};
}

}  // namespace kes::record
