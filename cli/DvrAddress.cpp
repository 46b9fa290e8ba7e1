/*
 * Splits a DVR address typed by the user into host and port, and turns a host name into a numeric
 * address. Parsing is pure text work: brackets and the number of colons tell the forms apart, and
 * only IPv6 hosts are checked for validity. Other hosts are judged by the look-up, a separate step
 * that may block its thread on the system's resolver.
 */
#include "cli/DvrAddress.h"

#include <algorithm>
#include <charconv>

#include "core/Asio.h"

namespace kes::cli {
namespace {

bool IsIpv6(const std::string& text) {
    // The error-code overload reports bad text without throwing.
    asio::error_code ec;
    asio::ip::make_address_v6(text, ec);
    return !ec;
}

// 1..65535 in decimal digits only.
std::optional<uint16_t> ParsePort(std::string_view text) {
    // Five digits at most keep the value under 100000, so the conversion below cannot overflow and
    // its result needs no check.
    if (text.empty() || text.size() > 5 ||
        !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    unsigned value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    if (value < 1 || value > 65535) return std::nullopt;
    return static_cast<uint16_t>(value);
}

}  // namespace

std::optional<DvrAddress> ParseDvrAddress(std::string_view text) {
    if (text.empty() || text.size() > kMaxDvrAddressLength) return std::nullopt;
    DvrAddress out;
    std::string_view rest;  // what follows the host: empty or ":PORT"
    if (text.front() == '[') {
        const size_t close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // For "[::1]:8080" the bracket closes at index 4, giving the host "::1" and the rest
        // ":8080".
        out.host = std::string(text.substr(1, close - 1));
        if (!IsIpv6(out.host)) return std::nullopt;
        rest = text.substr(close + 1);
    } else {
        const size_t colon = text.find(':');
        if (colon != std::string_view::npos &&
            text.find(':', colon + 1) != std::string_view::npos) {
            // Several colons: an IPv6 address, which takes a port only inside brackets.
            out.host = std::string(text);
            return IsIpv6(out.host) ? std::optional(out) : std::nullopt;
        }
        // Without a colon this takes the whole text, and the port keeps its default.
        out.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) rest = text.substr(colon);
        if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (out.host.empty()) return std::nullopt;
    if (!rest.empty()) {
        // Rejects text such as "[::1]80"; a colon with nothing after it fails in ParsePort.
        if (rest.front() != ':') return std::nullopt;
        const auto port = ParsePort(rest.substr(1));
        if (!port) return std::nullopt;
        out.port = *port;
    }
    return out;
}

bool ResolveHost(std::string* host) {
    if (IsIpv6(*host)) return true;
    // Asio's resolver: the system's getaddrinfo, with Winsock started where it needs starting.
    asio::io_context io;
    asio::ip::tcp::resolver resolver(io);
    asio::error_code ec;
    const auto found = resolver.resolve(*host, "", ec);
    // On failure the caller's host is left unchanged.
    if (ec || found.empty()) return false;
    // IPv4 first: the address a DVR is most often reached at.
    auto pick = found.begin();
    for (auto it = found.begin(); it != found.end(); ++it) {
        if (it->endpoint().address().is_v4()) {
            pick = it;
            break;
        }
    }
    *host = pick->endpoint().address().to_string();
    return true;
}

}  // namespace kes::cli
