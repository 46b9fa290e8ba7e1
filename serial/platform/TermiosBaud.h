// The baud rates a termios line takes, shared by the serial layers of this platform.
#pragma once

#include <termios.h>

#include <cstdint>

namespace kes {

// The termios speed code of `baud`; false for a rate the line does not take.
inline bool BaudCode(uint32_t baud, speed_t* code) {
    struct Entry {
        uint32_t baud;
        speed_t code;
    };
    static constexpr Entry kBauds[] = {
        {1200, B1200},     {2400, B2400},     {4800, B4800},     {9600, B9600},
        {19200, B19200},   {38400, B38400},   {57600, B57600},   {115200, B115200},
        {230400, B230400}, {460800, B460800}, {921600, B921600},
    };
    for (const auto& e : kBauds) {
        if (e.baud == baud) {
            *code = e.code;
            return true;
        }
    }
    return false;
}

}  // namespace kes
