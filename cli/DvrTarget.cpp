/*
 * Builds a key per target and returns the first that repeats; the channel counts only for CoC, so
 * COM1 targets with different channels still clash.
 */
#include "cli/DvrTarget.h"

#include <set>

namespace kes::cli {

std::string SharedBus(const std::vector<DvrTarget>& targets) {
    std::set<std::string> buses;
    for (const auto& t : targets) {
        const std::string bus =
            t.address + "|" + t.connect.dvrPort + "|" +
            (t.connect.dvrPort == "CoC" ? std::to_string(t.connect.channel) : std::string());
        if (!buses.insert(bus).second) return t.name;
    }
    return {};
}

}  // namespace kes::cli
