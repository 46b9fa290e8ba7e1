// The --dvr option: "HOST", "HOST:PORT", "[IPV6]" or "[IPV6]:PORT" (port 80 when none), and the
// look-up of a host name to the numeric address the DVR link takes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kes::cli {

// Longest --dvr value taken: a DNS name (253) with brackets and a port to spare.
constexpr size_t kMaxDvrAddressLength = 270;

struct DvrAddress {
    std::string host;  // a name, an IPv4 address or an IPv6 address without brackets
    uint16_t port = 80;
};

// nullopt for an empty host, a port outside 1..65535, a bare IPv6 address with a port, stray
// brackets or colons, and anything longer than kMaxDvrAddressLength.
std::optional<DvrAddress> ParseDvrAddress(std::string_view text);

// A numeric address is kept; a name is looked up (IPv4 first, then IPv6). False when it has none.
bool ResolveHost(std::string* host);

}  // namespace kes::cli
