// The settings of a serial line that a caller asks for: baud rate, data bits, parity, stop bits.
#pragma once

#include <cstdint>
#include <string>

namespace kes {

struct LineSettings {
    uint32_t baud = 19200;
    uint8_t dataBits = 8;  // 5..8
    char parity = 'N';     // 'N', 'O', 'E'
    uint8_t stopBits = 1;  // 1 or 2
};

// A readable reason when the settings cannot be applied to a serial line, else empty.
std::string CheckLineSettings(const LineSettings& line);

}  // namespace kes
