/*
 * Finds an insertion index by binary search, so the list must already be in this same case-blind
 * order: "COM3" into {"COM1", "com3"} gives 2, and "COM10" gives 1.
 */
#include "serial/PortDiscovery.h"

#include <algorithm>
#include <cctype>

namespace kes {

size_t SortedInsertPosition(const std::vector<std::string>& sorted, const std::string& name) {
    const auto lessNoCase = [](const std::string& a, const std::string& b) {
        return std::lexicographical_compare(
            a.begin(), a.end(), b.begin(), b.end(),
            [](unsigned char x, unsigned char y) { return std::tolower(x) < std::tolower(y); });
    };
    return static_cast<size_t>(std::upper_bound(sorted.begin(), sorted.end(), name, lessNoCase) -
                               sorted.begin());
}

}  // namespace kes
