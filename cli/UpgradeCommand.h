// The upgrade command's safeguards on the command line: the images' digests (--sha256, --sums)
// and the dry run (--dry-run, and --type for a dry run with no camera connected).
#pragma once

#include <CLI/CLI.hpp>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/CameraSession.h"
#include "cli/RunReport.h"

namespace kes::cli {

// The options as given, before they are checked.
struct UpgradeFlags {
    std::string sha256;
    std::string sums;
};

// Adds --sha256, --sums, --dry-run and --type to the upgrade command.
void AddUpgradeOptions(CLI::App& upgradeCmd, UpgradeOptions& upgrade, UpgradeFlags& flags);

// Checks the options against each other and the link (linkGiven: --dvr, --inventory or
// --port) and puts the digests' sources into upgrade. The usage problem's text, empty when
// they fit.
std::string TakeUpgradeFlags(const UpgradeFlags& flags, bool linkGiven, UpgradeOptions& upgrade);

// Whether the run is a dry run against a simulated camera alone (--dry-run --type, no link).
bool SimulatedOnly(const UpgradeOptions& upgrade);

// The dry run of the upgrade for these IDs against strict simulated cameras of --type, with
// no link at all; the report of the run, named "simulated".
LinkReport RunSimulated(const UpgradeOptions& upgrade, const std::vector<int>& ids, int rev,
                        std::FILE* out);

}  // namespace kes::cli
