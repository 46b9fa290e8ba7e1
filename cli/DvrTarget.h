// A DVR to run against: its address as given, how it logs in and which cameras it serves.
// Given by --dvr (repeatable, all sharing the other options) or by an inventory file.
#pragma once

#include <string>
#include <vector>

#include "cli/CliSession.h"
#include "cli/DvrKeyPrompt.h"

namespace kes::cli {

struct DvrTarget {
    std::string name;          // how the summary and the report name it
    std::string address;       // as --dvr takes it (cli/DvrAddress.h), as given
    ConnectOptions connect;    // host and port are filled in from address when the run starts
    std::string passwordFile;  // its own password file; empty: the run's common password
    KeyOptions keys;
    bool idsGiven = false;  // the inventory (or --id) named its cameras' IDs
};

// The name of a target that reaches the same bus as an earlier one (same address, port and
// channel), empty when there is none. Two sessions on one bus would talk over each other.
std::string SharedBus(const std::vector<DvrTarget>& targets);

}  // namespace kes::cli
