// How a serial line behaves on an RS-485 bus, beyond its line settings: whether the adapter
// hears its own transmission (echo), and how the transmitter is turned on and off (direction).
// Set per port in dvrd.toml, by kestrune-cli's --echo and --direction, and in kestrune.conf.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kes {

// A 2-wire adapter without receiver switching hears every byte it sends.
enum class EchoMode {
    kAuto,  // the line learns at its first transmission whether what comes back first is it
    kOn,    // exactly the bytes sent come back first and are taken off the input
    kOff,   // nothing comes back; every byte read is the bus's
};

// Who turns the RS-485 transmitter on for a transmission and off after it.
enum class DirectionMode {
    kNone,    // the adapter does it by itself (USB adapters with automatic direction)
    kKernel,  // the kernel's RS-485 mode (Linux TIOCSRS485; Windows: the DCB's RTS toggle)
    kRts,     // the program: RTS set, write, wait until the bytes are out, RTS cleared
};

struct Direction {
    DirectionMode mode = DirectionMode::kNone;
    // RTS is raised while sending (true) or lowered while sending (false: inverted transceivers).
    bool rtsOnSend = true;
    // Pauses around a transmission with the transmitter on, in ms (kernel mode: at most 100).
    uint32_t delayBeforeMs = 0;
    uint32_t delayAfterMs = 0;
};

struct BusOptions {
    EchoMode echo = EchoMode::kAuto;
    Direction direction;
};

// Parsing of the settings' words, shared by every place that takes them. nullopt for a word
// that is none of them.
std::optional<EchoMode> ParseEchoMode(std::string_view word);  // auto, on, off
// none | kernel | rts, optionally followed by options separated by commas:
// "rts-low" (RTS low while sending), "before=MS", "after=MS". Examples: "kernel",
// "rts,after=2", "kernel,rts-low,before=1,after=1". *error says what is wrong.
std::optional<Direction> ParseDirection(std::string_view text, std::string* error);

std::string EchoModeName(EchoMode mode);
std::string DirectionText(const Direction& direction);  // the form ParseDirection takes

// The longest pause around a transmission.
constexpr uint32_t kMaxDirectionDelayMs = 100;

}  // namespace kes
