// The serial ports that the system offers, for the local port list.
#pragma once

#include <string>
#include <vector>

namespace kes {

// Names of the system's serial ports as the port list shows them and the driver opens them:
// full device paths on Linux (/dev/ttyUSB0), COM names on Windows. Order as the system yields
// them; the list control sorts. `systemRoot` replaces "/" for tests (a fake sysfs tree).
std::vector<std::string> SystemSerialPorts(const std::string& systemRoot = "/");

// Where `name` goes in a list kept in sorted order, as a sorted list control inserts: without
// regard to case, behind equal entries.
size_t SortedInsertPosition(const std::vector<std::string>& sorted, const std::string& name);

}  // namespace kes
