// What a run did, per link (a DVR's port, or a local port) and per camera: the summary for a
// person, the exit code of the whole run, and the short meaning of each exit code.
#pragma once

#include <cstdio>
#include <string>
#include <vector>

#include "cli/CameraSession.h"

namespace kes::cli {

struct LinkReport {
    std::string dvr;   // HOST[:PORT] as given; empty on a local port
    std::string name;  // how the summary names the link (an inventory's name, else the address)
    std::string port;  // the DVR's port (COM1..COM3, CoC) or the local device
    int channel = 0;   // the coax channel of a CoC port; 0 elsewhere
    int exitCode = kExitOk;
    std::string error;  // why the link failed or the run stopped; empty when it did not
    std::vector<CameraOutcome> cameras;
};

// The short meaning of an exit code ("success", "camera does not answer", ...).
const char* ExitMeaning(int code);

// The exit code of a whole run: that of its one link; over several, 0 when all succeeded, the
// shared code when every failure has the same, else kExitSeveralFailures. An interruption
// wins over everything.
int CombinedExitCode(const std::vector<LinkReport>& links);

// The table of a batch upgrade (a DVR column when several links ran); nothing for one camera.
void PrintUpgradeTable(std::FILE* out, const std::vector<LinkReport>& links);

// One line per link that says how it ended, when several links ran.
void PrintLinkSummary(std::FILE* out, const std::vector<LinkReport>& links);

}  // namespace kes::cli
