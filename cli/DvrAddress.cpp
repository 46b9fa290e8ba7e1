#include "cli/DvrAddress.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>

#include <algorithm>
#include <charconv>

namespace kes::cli {
namespace {

bool IsIpv6(const std::string& text) {
    in6_addr address{};
    return ::inet_pton(AF_INET6, text.c_str(), &address) == 1;
}

// 1..65535 in decimal digits only.
std::optional<uint16_t> ParsePort(std::string_view text) {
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
        out.host = std::string(text.substr(0, colon));
        if (colon != std::string_view::npos) rest = text.substr(colon);
        if (out.host.find_first_of("[]") != std::string::npos) return std::nullopt;
    }
    if (out.host.empty()) return std::nullopt;
    if (!rest.empty()) {
        if (rest.front() != ':') return std::nullopt;
        const auto port = ParsePort(rest.substr(1));
        if (!port) return std::nullopt;
        out.port = *port;
    }
    return out;
}

bool ResolveHost(std::string* host) {
    if (IsIpv6(*host)) return true;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(host->c_str(), nullptr, &hints, &found) != 0 || !found) return false;
    // IPv4 first: the address a DVR is most often reached at.
    const addrinfo* pick = found;
    for (const addrinfo* a = found; a; a = a->ai_next) {
        if (a->ai_family == AF_INET) {
            pick = a;
            break;
        }
    }
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw = pick->ai_family == AF_INET
                          ? static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in*>(pick->ai_addr)->sin_addr)
                          : static_cast<const void*>(
                                &reinterpret_cast<const sockaddr_in6*>(pick->ai_addr)->sin6_addr);
    const bool ok = ::inet_ntop(pick->ai_family, raw, text, sizeof text) != nullptr;
    ::freeaddrinfo(found);
    if (ok) *host = text;
    return ok;
}

}  // namespace kes::cli
