#include <unistd.h>

#include <fstream>
#include <sstream>

#include "record/ProcessToken.h"

namespace kes::record {
namespace {

std::string Host() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "localhost";
    return name;
}

// The boot's id: a process start time means nothing across a reboot.
std::string BootId() {
    std::ifstream in("/proc/sys/kernel/random/boot_id");
    std::string id;
    std::getline(in, id);
    return id.empty() ? "boot" : id;
}

// The process's start time in clock ticks since boot (field 22 of /proc/PID/stat); empty when
// there is no such process.
std::string StartTicks(const std::string& pid) {
    std::ifstream in("/proc/" + pid + "/stat");
    std::string stat;
    if (!std::getline(in, stat)) return {};
    // The command's name, in parentheses, may hold spaces: count the fields after it.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos) return {};
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22 && rest >> field; ++i) {
        if (i == 22) return field;
    }
    return {};
}

}  // namespace

std::string ThisProcessToken() {
    const std::string pid = std::to_string(getpid());
    return Host() + " " + pid + " " + BootId() + "/" + StartTicks(pid);
}

bool ProcessAlive(const std::string& token) {
    std::istringstream in(token);
    std::string host, pid, start;
    if (!(in >> host >> pid >> start) || host != Host()) return true;
    const std::string now = BootId() + "/" + StartTicks(pid);
    return now == start;
}

}  // namespace kes::record
