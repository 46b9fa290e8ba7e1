// How a serial line behaves on an RS-485 bus, beyond its line settings: whether the adapter
// hears its own transmission (echo), and how the transmitter is turned on and off (direction).
// Set per port in dvrd.toml, by kestrune-cli's --echo and --direction, and in kestrune.conf.
// Header-only, so that the settings file's reader (core/) checks the words without the lines.
#pragma once

#include <charconv>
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

// The longest pause around a transmission.
constexpr uint32_t kMaxDirectionDelayMs = 100;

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

// --- definitions ---

inline std::optional<EchoMode> ParseEchoMode(std::string_view word) {
    if (word == "auto") return EchoMode::kAuto;
    if (word == "on") return EchoMode::kOn;
    if (word == "off") return EchoMode::kOff;
    return std::nullopt;
}

inline std::string EchoModeName(EchoMode mode) {
    switch (mode) {
        case EchoMode::kOn:
            return "on";
        case EchoMode::kOff:
            return "off";
        case EchoMode::kAuto:
            break;
    }
    return "auto";
}

inline std::optional<Direction> ParseDirection(std::string_view text, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    const auto bad = [&](std::string why) -> std::optional<Direction> {
        *error = "Direction control '" + std::string(text) + "': " + std::move(why) +
                 " (use none, kernel or rts, optionally followed by ,rts-low ,before=MS "
                 ",after=MS)";
        return std::nullopt;
    };
    Direction d;
    size_t at = 0;
    bool first = true;
    for (;;) {
        const size_t comma = text.find(',', at);
        const std::string_view part =
            text.substr(at, comma == std::string_view::npos ? std::string_view::npos : comma - at);
        if (first) {
            if (part == "none") {
                d.mode = DirectionMode::kNone;
            } else if (part == "kernel") {
                d.mode = DirectionMode::kKernel;
            } else if (part == "rts") {
                d.mode = DirectionMode::kRts;
            } else {
                return bad("unknown mode '" + std::string(part) + "'");
            }
            first = false;
        } else if (d.mode == DirectionMode::kNone) {
            return bad("'none' takes no options");
        } else if (part == "rts-low") {
            d.rtsOnSend = false;
        } else if (part.rfind("before=", 0) == 0 || part.rfind("after=", 0) == 0) {
            const bool before = part[0] == 'b';
            const std::string_view number = part.substr(before ? 7 : 6);
            uint32_t ms = 0;
            const auto [end, ec] =
                std::from_chars(number.data(), number.data() + number.size(), ms);
            if (number.empty() || ec != std::errc() || end != number.data() + number.size() ||
                ms > kMaxDirectionDelayMs) {
                return bad("the delay '" + std::string(number) + "' must be 0 to " +
                           std::to_string(kMaxDirectionDelayMs) + " ms");
            }
            (before ? d.delayBeforeMs : d.delayAfterMs) = ms;
        } else {
            return bad("unknown option '" + std::string(part) + "'");
        }
        if (comma == std::string_view::npos) break;
        at = comma + 1;
    }
    return d;
}

inline std::string DirectionText(const Direction& d) {
    std::string text = d.mode == DirectionMode::kKernel ? "kernel"
                       : d.mode == DirectionMode::kRts  ? "rts"
                                                        : "none";
    if (d.mode == DirectionMode::kNone) return text;
    if (!d.rtsOnSend) text += ",rts-low";
    if (d.delayBeforeMs != 0) text += ",before=" + std::to_string(d.delayBeforeMs);
    if (d.delayAfterMs != 0) text += ",after=" + std::to_string(d.delayAfterMs);
    return text;
}

}  // namespace kes
