// Which process holds a running upgrade's row: a token that names this process and that no
// later process takes again (its id with its start time, and the boot it belongs to), so that
// a row whose holder is gone, killed, or lost with the power, is known as cut short.
#pragma once

#include <string>

namespace kes::record {

// This process's token, "HOST PID START".
std::string ThisProcessToken();
// Whether the process of a token still runs. A token from another host, or one not ours, is
// taken as alive: only what this machine can see is marked.
bool ProcessAlive(const std::string& token);

}  // namespace kes::record
