/*
 * Checks baud rate, data bits, parity and stop bits in that order and returns the reason for the
 * first one refused, so a caller sees one problem at a time.
 */
#include "serial/LineSettings.h"

#include <algorithm>
#include <iterator>

namespace kes {

std::string CheckLineSettings(const LineSettings& line) {
    // One list for every system, so a setting means the same on each.
    static constexpr uint32_t kBauds[] = {1200,  2400,   4800,   9600,   19200, 38400,
                                          57600, 115200, 230400, 460800, 921600};
    // Only exact matches pass: 14400 is refused although it lies between two listed rates.
    if (std::find(std::begin(kBauds), std::end(kBauds), line.baud) == std::end(kBauds)) {
        return "Unsupported baud rate " + std::to_string(line.baud) +
               ": use 1200, 2400, 4800, 9600, 19200, 38400, 57600, 115200, 230400, 460800 "
               "or 921600";
    }
    if (line.dataBits < 5 || line.dataBits > 8) {
        // std::to_string promotes the uint8_t to int, so 9 prints as "9", not as a control
        // character.
        return "Unsupported data bits " + std::to_string(line.dataBits) + ": use 5 to 8";
    }
    if (line.parity != 'N' && line.parity != 'O' && line.parity != 'E') {
        return std::string("Unsupported parity '") + line.parity + "': use N, O or E";
    }
    if (line.stopBits != 1 && line.stopBits != 2) {
        return "Unsupported stop bits " + std::to_string(line.stopBits) + ": use 1 or 2";
    }
    return {};
}

}  // namespace kes
