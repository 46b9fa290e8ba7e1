// Opening a terminal device as a serial line for one user alone: shared by the direct link's
// line and the simulator's device.
#pragma once

#include <string>

#include "serial/LineSettings.h"

namespace kes {

// Opens `path` non-blocking, exclusive (TIOCEXCL and an advisory lock), as a binary line with
// the given settings and no XON/XOFF; hardware handshake and the modem lines keep what the
// device had. Returns the descriptor, or -1 with a message naming the path in *error.
int OpenExclusiveTerminal(const std::string& path, const LineSettings& line, std::string* error);

// Gives the line back: clears the exclusive flag (it outlives the descriptor while anyone else
// holds the line open, as a pty master's owner does) and closes it.
void CloseExclusiveTerminal(int fd);

}  // namespace kes
