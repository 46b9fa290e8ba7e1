/*
 * Turns the results of a run's links into one exit code and into the closing tables. Each link
 * carries its own exit code and its cameras' results; the functions only read them and share no
 * state. Both tables stay silent when there is too little to compare.
 */
#include "cli/RunReport.h"

namespace kes::cli {

// The texts are literals, so the pointer stays valid and must not be freed. A code missing from
// the switch reads "unknown", so a new exit code needs its case here.
const char* ExitMeaning(int code) {
    switch (code) {
        case kExitOk:
            return "success";
        case kExitUsage:
            return "bad usage";
        case kExitFileRefused:
            return "firmware file refused";
        case kExitNoConnection:
            return "no connection to the DVR, or login refused";
        case kExitPortNotOpened:
            return "the port did not open";
        case kExitNoAnswer:
            return "the camera does not answer";
        case kExitTransferFailed:
            return "the transfer failed, or the camera did not take a setting";
        case kExitNoSuchPort:
            return "the local port does not exist";
        case kExitNotSerial:
            return "the local device is not a serial port";
        case kExitPortBusy:
            return "another program holds the local port";
        case kExitPortLost:
            return "the local port went away while in use";
        case kExitCollision:
            return "a collision on the bus of the local port";
        case kExitSeveralFailures:
            return "several kinds of failure";
        case kExitInterrupted:
            return "interrupted";
        default:
            return "unknown";
    }
}

// Links that succeeded do not count. Two links that both end in kExitNoAnswer give that code; one
// with kExitNoAnswer and one with kExitPortBusy give kExitSeveralFailures, which then stays. An
// interrupted link overrides all others wherever it stands in the list. No links at all give
// success.
int CombinedExitCode(const std::vector<LinkReport>& links) {
    if (links.size() == 1) return links.front().exitCode;
    int combined = kExitOk;
    for (const auto& link : links) {
        if (link.exitCode == kExitInterrupted) return kExitInterrupted;
        if (link.exitCode == kExitOk) continue;
        if (combined == kExitOk)
            combined = link.exitCode;
        else if (combined != link.exitCode)
            combined = kExitSeveralFailures;
    }
    return combined;
}

void PrintUpgradeTable(std::FILE* out, const std::vector<LinkReport>& links) {
    size_t cameras = 0;
    for (const auto& link : links) cameras += link.cameras.size();
    // Counted over all links: two DVRs with one camera each do get the table.
    if (cameras < 2) return;
    // Header and rows must both follow this flag, or the columns would shift.
    const bool several = links.size() > 1;
    std::fprintf(out, "\n");
    if (several) std::fprintf(out, "%-24s ", "DVR");
    std::fprintf(out, "%-4s %-40s %-32s %s\n", "ID", "Version before", "Result", "Version after");
    for (const auto& link : links) {
        for (const auto& o : link.cameras) {
            if (several) std::fprintf(out, "%-24s ", link.name.c_str());
            std::fprintf(out, "%-4d %-40s %-32s %s\n", o.id,
                         o.versionBefore.empty() ? "-" : o.versionBefore.c_str(), o.result.c_str(),
                         o.versionAfter.empty() ? "-" : o.versionAfter.c_str());
        }
    }
    std::fflush(out);
}

void PrintLinkSummary(std::FILE* out, const std::vector<LinkReport>& links) {
    if (links.size() < 2) return;
    size_t failed = 0;
    std::fprintf(out, "\n%-24s %-5s %-9s %s\n", "DVR", "Exit", "Cameras", "Result");
    for (const auto& link : links) {
        // Good cameras over all cameras, such as "2/3". A link that ended before any camera has
        // "0/0", and its error tells why.
        size_t good = 0;
        for (const auto& o : link.cameras) good += o.exitCode == kExitOk ? 1 : 0;
        // Goes by the link's own code, not by its cameras, so a link without cameras can count as
        // failed too.
        if (link.exitCode != kExitOk) ++failed;
        const std::string cameras =
            std::to_string(good) + "/" + std::to_string(link.cameras.size());
        std::string result = ExitMeaning(link.exitCode);
        if (!link.error.empty()) result += ": " + link.error;
        std::fprintf(out, "%-24s %-5d %-9s %s\n", link.name.c_str(), link.exitCode, cameras.c_str(),
                     result.c_str());
    }
    std::fprintf(out, "%zu of %zu DVRs failed.\n", failed, links.size());
    std::fflush(out);
}

}  // namespace kes::cli
