#include <windows.h>

#include <sstream>

#include "record/ProcessToken.h"

namespace kes::record {
namespace {

std::string Host() {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    if (!GetComputerNameA(name, &size)) return "localhost";
    return name;
}

// The process's creation time, which no later process of the same id has; empty when there
// is no such process or it has ended.
std::string Started(DWORD pid) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return {};
    FILETIME created{}, exited{}, kernel{}, user{};
    DWORD code = 0;
    std::string text;
    if (GetProcessTimes(process, &created, &exited, &kernel, &user) &&
        GetExitCodeProcess(process, &code) && code == STILL_ACTIVE) {
        const unsigned long long ticks =
            (static_cast<unsigned long long>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
        text = std::to_string(ticks);
    }
    CloseHandle(process);
    return text;
}

}  // namespace

std::string ThisProcessToken() {
    const DWORD pid = GetCurrentProcessId();
    return Host() + " " + std::to_string(pid) + " " + Started(pid);
}

bool ProcessAlive(const std::string& token) {
    std::istringstream in(token);
    std::string host;
    unsigned long pid = 0;
    std::string start;
    if (!(in >> host >> pid >> start) || host != Host()) return true;
    return Started(static_cast<DWORD>(pid)) == start;
}

}  // namespace kes::record
