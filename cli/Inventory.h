// The inventory file of a fleet (--inventory FILE, TOML): the DVRs to run against, each with
// its address, user, password file, port and cameras, and defaults shared by all. Described
// in docs/fleet-upgrades.md.
#pragma once

#include <string>
#include <vector>

#include "cli/DvrTarget.h"

namespace kes::cli {

// Reads the file; every DVR starts from `base` (the command line's options), then takes the
// file's [defaults], then its own keys. A relative password file is taken from the
// inventory's folder. False with a message naming the file and line on any fault: an unknown
// key, a value out of range, a DVR without an address, two DVRs of the same name.
bool ReadInventory(const std::string& file, const DvrTarget& base, std::vector<DvrTarget>* dvrs,
                   std::string* error);

}  // namespace kes::cli
