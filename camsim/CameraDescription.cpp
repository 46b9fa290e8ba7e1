/*
 * Turns the one-line texts that describe a simulated camera and its line into a CameraConfig and a
 * LineConditions. Both parsers split the text at commas with ForEachItem, whose callback converts
 * the value by its key and refuses what is malformed or out of range. They fill a local struct and
 * copy it out only once the whole text has passed, so a failed call leaves the caller's struct as
 * it was and puts the reason in *error. Items apply from left to right, so a repeated key
 * overrides its earlier value.
 */
#include "camsim/CameraDescription.h"

#include <charconv>
#include <optional>
#include <sstream>

#include "camsim/VersionText.h"

namespace kes::camsim {
namespace {

// Takes the whole text as one decimal or 0x number from 0 to max, or gives nothing. For an
// unsigned type from_chars accepts no blank, plus or minus in front, so "-1" fails instead of
// wrapping round to a huge value.
std::optional<unsigned long> Number(const std::string& text, unsigned long max) {
    int base = 10;
    size_t skip = 0;
    // A bare "0x" is too short for this branch; read as decimal it stops at the x, and the end
    // check below refuses it.
    if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
        base = 16;
        skip = 2;
    }
    unsigned long value = 0;
    const char* first = text.data() + skip;
    const char* last = text.data() + text.size();
    const auto [end, ec] = std::from_chars(first, last, value, base);
    // The end check catches trailing characters, as in "90ms"; ec also covers a number too large
    // for unsigned long, where value would still be 0.
    if (first == last || ec != std::errc() || end != last || value > max) return std::nullopt;
    return value;
}

// "90", "20..95", or turns of those separated by '/': "85/1900".
std::optional<ReplyDelay> Delay(const std::string& text) {
    ReplyDelay turns;
    std::istringstream items(text);
    std::string turn;
    while (std::getline(items, turn, '/')) {
        // Tested before the push, so exactly kMaxDelayTurns turns are accepted and one more
        // refuses the whole text.
        if (turns.size() == kMaxDelayTurns) return std::nullopt;
        const auto dots = turn.find("..");
        // For "20..95" the dots are at 2, so low reads "20" and high reads from position 4, "95".
        // Without dots substr takes the whole turn and high copies low: "90" becomes the range 90
        // to 90.
        const auto low = Number(turn.substr(0, dots), kMaxReplyDelayMs);
        const auto high =
            dots == std::string::npos ? low : Number(turn.substr(dots + 2), kMaxReplyDelayMs);
        // An open range such as "20.." fails here because Number refuses an empty text. Equal ends
        // pass.
        if (!low || !high || *high < *low) return std::nullopt;
        turns.push_back({static_cast<uint32_t>(*low), static_cast<uint32_t>(*high)});
    }
    // getline drops an empty last item: "90/" is as malformed as "/90".
    if (turns.empty() || text.back() == '/') return std::nullopt;
    return turns;
}

// Hands each item of a comma list to take(key, value): "key=value", or a bare "key" with an
// empty value. Stops at the first item take refuses.
template <typename Take>
bool ForEachItem(const std::string& description, Take take) {
    std::istringstream items(description);
    std::string item;
    while (std::getline(items, item, ',')) {
        // Doubled commas and an empty description are therefore no error.
        if (item.empty()) continue;
        const auto eq = item.find('=');
        // Only the first '=' splits the item; any later one stays in the value.
        const std::string value = eq == std::string::npos ? "" : item.substr(eq + 1);
        if (!take(item.substr(0, eq), value)) return false;
    }
    return true;
}

// A switch: a bare key or "yes" turns it on, "no" off.
std::optional<bool> YesNo(const std::string& value) {
    // ForEachItem hands over the same empty value for "silent" and "silent=", so both turn the
    // switch on.
    if (value.empty() || value == "yes") return true;
    if (value == "no") return false;
    return std::nullopt;
}

}  // namespace

bool ParseCameraDescription(const std::string& description, CameraConfig* config,
                            std::string* error) {
    CameraConfig c;
    bool versionGiven = false;
    bool loaderGiven = false;
    // Always returns false, so a caller can record the reason and refuse in one statement; inside
    // the item callback that false also ends the loop.
    auto bad = [&](const std::string& why) {
        *error = "Camera \"" + description + "\": " + why;
        return false;
    };
    const bool read = ForEachItem(description, [&](const std::string& key,
                                                   const std::string& value) {
        // Reads the current item's value as a byte from min to 255 and writes *out only when it
        // fits.
        auto byteValue = [&](uint8_t* out, unsigned long min = 0) {
            const auto n = Number(value, 255);
            if (!n || *n < min) return false;
            *out = static_cast<uint8_t>(*n);
            return true;
        };
        if (key == "id") {
            if (!byteValue(&c.id, 1)) return bad("id must be 1 to 255");
        } else if (key == "type") {
            if (value == "none" || value.empty()) {
                // 0 stands for no letter: VersionText then appends none, and SimCamera expects a
                // three-byte trailer.
                c.typeLetter = 0;
            } else if (value == "B" || value == "M" || value == "D" || value == "S") {
                c.typeLetter = value[0];
            } else {
                return bad("type must be B, M, D, S or none");
            }
        } else if (key == "form") {
            if (value == "A") {
                c.form = VersionForm::A;
            } else if (value == "B") {
                c.form = VersionForm::B;
            } else if (value == "N") {
                c.form = VersionForm::N;
            } else {
                return bad("form must be A, B or N");
            }
        } else if (key == "version") {
            c.mainVersion = value;
            // Records that the key was there, whatever its value: "version=" is then refused by
            // CheckVersion as too short instead of quietly getting the default.
            versionGiven = true;
        } else if (key == "next") {
            c.nextVersion = value;
        } else if (key == "loader") {
            c.loaderVersion = value;
            loaderGiven = true;
        } else if (key == "model") {
            if (!byteValue(&c.modelVariant)) return bad("model must be 0 to 255");
        } else if (key == "hw") {
            if (!byteValue(&c.hwVersion)) return bad("hw must be 0 to 255");
        } else if (key == "lens") {
            if (!byteValue(&c.lensEtc)) return bad("lens must be 0 to 255");
        } else if (key == "silent") {
            const auto on = YesNo(value);
            if (!on) return bad("silent takes yes or no");
            c.silent = *on;
        } else if (key == "strict") {
            const auto on = YesNo(value);
            if (!on) return bad("strict takes yes or no");
            c.strict = *on;
        } else if (key == "expect") {
            // The length is checked before the prefix goes on, so "110" is refused rather than
            // read as 0x0110.
            const auto n = value.size() == 4 ? Number("0x" + value, 0xFFFF) : std::nullopt;
            if (!n) return bad("expect takes the model code as four hex digits, e.g. 1100");
            // High byte first, the order in which SimCamera compares it with the second and third
            // trailer bytes: "1100" gives 0x11, 0x00.
            c.expectedModelCode = std::array<uint8_t, 2>{static_cast<uint8_t>(*n >> 8),
                                                         static_cast<uint8_t>(*n & 0xFF)};
        } else if (key == "maxlen") {
            // The limit is the largest length the three length bytes of an 'X' frame can carry.
            const auto n = Number(value, 0xFFFFFF);
            if (!n) return bad("maxlen must be 0 to 16777215");
            c.maxImageLength = static_cast<uint32_t>(*n);
        } else if (key == "reply-delay" || key == "version-delay" || key == "ack-delay" ||
                   key == "service-delay") {
            const auto delay = Delay(value);
            if (!delay) {
                return bad(key + " takes ms (0 to 600000), fixed (90) or a range (20..95), or up " +
                           "to 64 of those in turn separated by '/' (85/1900)");
            }
            // reply-delay sets all three kinds, so a key for one kind must come after it to count:
            // "reply-delay=90,ack-delay=5" gives acks 5 ms, while the reverse order gives them 90.
            if (key == "reply-delay" || key == "version-delay") c.versionDelay = *delay;
            if (key == "reply-delay" || key == "ack-delay") c.ackDelay = *delay;
            if (key == "reply-delay" || key == "service-delay") c.serviceDelay = *delay;
        } else if (key == "address-delay" || key == "trailer-delay") {
            // 0 does not mean at once: SimCamera then falls back to the ack delay for that answer.
            const auto n = Number(value, kMaxReplyDelayMs);
            if (!n) return bad(key + " must be 0 to 600000 (ms)");
            (key == "address-delay" ? c.addressReplyDelayMs : c.trailerReplyDelayMs) =
                static_cast<uint32_t>(*n);
        } else {
            return bad("unknown key \"" + key +
                       "\" (use id, type, form, version, next, loader, model, hw, lens, silent, "
                       "strict, expect, maxlen, reply-delay, version-delay, ack-delay, "
                       "service-delay, address-delay, trailer-delay)");
        }
        return true;
    });
    if (!read) return false;
    // Has to wait until all items are read, since the defaults depend on form and type and the
    // keys may come in any order.
    const auto defaults = DefaultVersions(c.form, c.typeLetter);
    if (!versionGiven) c.mainVersion = defaults.first;
    if (!loaderGiven) c.loaderVersion = defaults.second;
    if (std::string why = CheckVersion(c); !why.empty()) return bad(why);
    // The next version replaces the main one after an accepted image at 0x4000, while loader, form
    // and letter stay. Checking that later combination now keeps the camera from ending up with a
    // version text that does not fit its form.
    if (!c.nextVersion.empty()) {
        CameraConfig after = c;
        after.mainVersion = c.nextVersion;
        if (std::string why = CheckVersion(after); !why.empty()) return bad("next: " + why);
    }
    *config = c;
    return true;
}

bool ParseLineDescription(const std::string& description, LineConditions* line,
                          std::string* error) {
    // Starts from the defaults of LineConditions, which an empty description leaves untouched.
    LineConditions l;
    auto bad = [&](const std::string& why) {
        *error = "Line \"" + description + "\": " + why;
        return false;
    };
    const bool read = ForEachItem(description, [&](const std::string& key,
                                                   const std::string& value) {
        if (key == "echo") {
            const auto on = YesNo(value);
            if (!on) return bad("echo takes yes or no");
            l.echo = *on;
        } else if (key == "noise") {
            const auto n = Number(value, kMaxNoiseBytes);
            if (!n)
                return bad("noise takes a number of bytes, 0 to " + std::to_string(kMaxNoiseBytes));
            l.noiseBytes = static_cast<uint32_t>(*n);
        } else if (key == "lookalike" || key == "trailing") {
            const auto n = Number(value, kMaxNoiseBytes);
            if (!n)
                return bad(key + " takes a number of bytes, 0 to " +
                           std::to_string(kMaxNoiseBytes));
            (key == "lookalike" ? l.lookalikeBytes : l.trailingBytes) = static_cast<uint32_t>(*n);
        } else if (key == "split" || key == "late-echo") {
            const auto ms = Number(value, kMaxReplyDelayMs);
            if (!ms)
                return bad(key + " takes a time in ms, 0 to " + std::to_string(kMaxReplyDelayMs));
            (key == "split" ? l.splitGapMs : l.lateEchoMs) = static_cast<uint32_t>(*ms);
            // A late echo needs an echo, so a time above 0 switches it on. Order matters: a later
            // "echo=no" switches it off again, while an earlier one is overridden.
            if (key == "late-echo" && *ms != 0) l.echo = true;
        } else if (key == "collide-at" || key == "drop-after") {
            const auto n = Number(value, 0xFFFFFFFFul);
            // 0 is refused because the count starts at 1.
            if (!n || *n == 0) return bad(key + " takes a byte count from 1");
            (key == "collide-at" ? l.collideAtByte : l.dropAfterBytes) = *n;
        } else {
            return bad("unknown key \"" + key +
                       "\" (use echo, noise, lookalike, trailing, split, late-echo, collide-at, "
                       "drop-after)");
        }
        return true;
    });
    if (!read) return false;
    *line = l;
    return true;
}

}  // namespace kes::camsim
