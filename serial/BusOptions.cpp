/*
 * Turns the echo and direction settings from words into values and back. ParseDirection walks the
 * comma-separated parts once: the first chooses the mode, later ones change its options, and the
 * first bad part ends the walk with a message and nullopt. DirectionText writes the same form
 * back, leaving out options that hold their defaults.
 */
#include "serial/BusOptions.h"

#include <charconv>

namespace kes {

std::optional<EchoMode> ParseEchoMode(std::string_view word) {
    if (word == "auto") return EchoMode::kAuto;
    if (word == "on") return EchoMode::kOn;
    if (word == "off") return EchoMode::kOff;
    return std::nullopt;
}

std::string EchoModeName(EchoMode mode) {
    switch (mode) {
        case EchoMode::kOn:
            return "on";
        case EchoMode::kOff:
            return "off";
        // Leaves the switch so that auto shares the last return, which also serves a value outside
        // the enum.
        case EchoMode::kAuto:
            break;
    }
    return "auto";
}

std::optional<Direction> ParseDirection(std::string_view text, std::string* error) {
    std::string ignored;
    // Without a caller's string the message goes to a local one, so bad can write without a check.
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
            // The whole text must be a number in range: "2ms" stops at the m, "-1" does not parse
            // as unsigned, and 101 is over the limit.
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
        // After a trailing comma one more turn sees an empty part: "rts," sets at to 4, the text's
        // length, and is refused as an unknown option.
        at = comma + 1;
    }
    return d;
}

std::string DirectionText(const Direction& d) {
    std::string text = d.mode == DirectionMode::kKernel ? "kernel"
                       : d.mode == DirectionMode::kRts  ? "rts"
                                                        : "none";
    // ParseDirection refuses options after none, so those held in d are not written.
    if (d.mode == DirectionMode::kNone) return text;
    if (!d.rtsOnSend) text += ",rts-low";
    if (d.delayBeforeMs != 0) text += ",before=" + std::to_string(d.delayBeforeMs);
    if (d.delayAfterMs != 0) text += ",after=" + std::to_string(d.delayAfterMs);
    return text;
}

}  // namespace kes
