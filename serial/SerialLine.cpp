// Picks a serial line's backend by its name.
#include "serial/SerialLine.h"

#include <string_view>

#include "serial/EchoLine.h"
#include "serial/net/NetLine.h"
#include "serial/net/NetLines.h"

namespace kes {
namespace {

// Turns a name into an open line by looking at its start: the two prefixes here lead to the
// network backends, other names that look like URLs are refused, and the rest go to the platform's
// local backend. The shorter OpenSerialLine overloads fill in defaults and end in the one that
// takes BusOptions, which passes OpenBackend's result through WithEcho. CheckSerialName applies
// the same prefix tests without opening anything.
constexpr std::string_view kRfc2217 = "rfc2217://";
constexpr std::string_view kSocket = "socket://";

bool StartsWith(const std::string& text, std::string_view prefix) {
    return text.size() >= prefix.size() &&
           std::string_view(text).substr(0, prefix.size()) == prefix;
}

// A scheme of ours followed by something other than "//" (rfc2217:/host:port): a mistyped
// URL, never a device path.
bool StartsWithSchemeName(const std::string& name) {
    for (std::string_view scheme : {kRfc2217, kSocket}) {
        const std::string_view word = scheme.substr(0, scheme.find(':') + 1);
        if (StartsWith(name, word)) return true;
    }
    return false;
}

std::string UnknownKind(const std::string& name) {
    return "Unknown kind of serial URL " + name +
           ": use rfc2217://HOST:PORT, socket://HOST:PORT or a device path";
}

}  // namespace

bool IsNetworkSerialName(const std::string& name) {
    return name.find("://") != std::string::npos || StartsWithSchemeName(name);
}

std::string CheckSerialName(const std::string& name) {
    if (!IsNetworkSerialName(name)) return {};
    std::string error;
    net::HostPort ignored;
    if (StartsWith(name, kRfc2217)) {
        net::SplitHostPort(name, name.substr(kRfc2217.size()), &ignored, &error);
    } else if (StartsWith(name, kSocket)) {
        net::SplitHostPort(name, name.substr(kSocket.size()), &ignored, &error);
    } else if (StartsWithSchemeName(name)) {
        const std::string scheme = name.substr(0, name.find(':'));
        error = "Bad serial URL " + name + ": write it as " + scheme + "://HOST:PORT";
    } else {
        error = UnknownKind(name);
    }
    return error;
}

namespace {

std::unique_ptr<SerialLine> OpenBackend(const std::string& name, const LineSettings& line,
                                        const Direction& direction, std::string* error) {
    if (StartsWith(name, kRfc2217) || StartsWith(name, kSocket)) {
        if (std::string bad = CheckLineSettings(line); !bad.empty()) {
            *error = bad + " (" + name + ")";
            return nullptr;
        }
        if (direction.mode != DirectionMode::kNone) {
            // The device server's own port turns its transmitter; nothing here reaches it.
            *error = "Direction control " + DirectionText(direction) + " cannot be used on " +
                     name +
                     ": a device server turns its port's transmitter itself; set the "
                     "direction setting to none";
            return nullptr;
        }
        if (StartsWith(name, kSocket)) {
            return net::OpenSocketLine(name, name.substr(kSocket.size()), kNetworkOpenTimeoutMs,
                                       error);
        }
        return net::OpenRfc2217Line(name, name.substr(kRfc2217.size()), line, kNetworkOpenTimeoutMs,
                                    error);
    }
    // Good prefixes have returned above, so CheckSerialName can only take one of its two last
    // branches here and the error text is never empty.
    if (IsNetworkSerialName(name)) {
        *error = CheckSerialName(name);
        return nullptr;
    }
    return OpenLocalSerialLine(name, line, direction, error);
}

}  // namespace

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name, const LineSettings& line,
                                           const BusOptions& bus, std::string* error) {
    std::string ignored;
    // OpenBackend writes through error without testing it, so null must be replaced first.
    if (error == nullptr) error = &ignored;
    // A failed open reaches WithEcho as a null line.
    return WithEcho(OpenBackend(name, line, bus.direction, error), bus.echo);
}

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name, const LineSettings& line,
                                           std::string* error) {
    return OpenSerialLine(name, line, BusOptions{}, error);
}

std::unique_ptr<SerialLine> OpenSerialLine(const std::string& name, uint32_t baud,
                                           std::string* error) {
    LineSettings line;
    line.baud = baud;
    return OpenSerialLine(name, line, error);
}

}  // namespace kes
