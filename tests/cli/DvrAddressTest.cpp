/*
 * Checks how the text of a DVR address becomes something to connect to. ParseDvrAddress splits it
 * into host and port, or gives nothing when it is malformed, and ResolveHost replaces a host name
 * in place with a numeric address. The two are tested apart and share no state.
 */
#include <gtest/gtest.h>

#include <string>

#include "cli/DvrAddress.h"

namespace kes::cli {
namespace {

TEST(DvrAddress, TakesHostsPortsAndIpv6Literals) {
    const struct {
        std::string text;
        bool ok;
        // Refused rows leave out host and port, which are never compared for them; 80 is also the
        // port expected when the text names none.
        std::string host = "";
        uint16_t port = 80;
    } cases[] = {
        {"192.168.1.20", true, "192.168.1.20", 80},
        {"192.168.1.20:8000", true, "192.168.1.20", 8000},
        {"dvr.example:1", true, "dvr.example", 1},
        {"dvr:65535", true, "dvr", 65535},
        {"[::1]:8000", true, "::1", 8000},
        {"[::1]", true, "::1", 80},
        {"::1", true, "::1", 80},
        {"fe80::2:1", true, "fe80::2:1", 80},  // a bare IPv6 address: its last group is no port
        {"", false},
        {":8000", false},
        {"dvr:", false},
        {"dvr:0", false},
        {"dvr:65536", false},
        {"dvr:123456", false},
        {"dvr:+80", false},
        {"dvr:80x", false},
        {"dvr:80:90", false},
        {"[::1]8000", false},
        {"[::1", false},
        {"[]:80", false},
        {"[dvr]:80", false},  // brackets hold IPv6 addresses only
        {"dv]r", false},
        {"::1:8000x", false},
        {std::string(kMaxDvrAddressLength - 5, 'a') + ":8000", true,
         std::string(kMaxDvrAddressLength - 5, 'a'), 8000},
        {std::string(kMaxDvrAddressLength + 1, 'a'), false},
        {std::string(1000000, 'a') + ":80", false},  // long input: no recursion, no crash
    };
    for (const auto& c : cases) {
        const auto got = ParseDvrAddress(c.text);
        // Cuts the million-character row down to a readable failure message.
        const std::string shown = c.text.substr(0, 40);
        ASSERT_EQ(got.has_value(), c.ok) << shown;
        if (!got) continue;
        EXPECT_EQ(got->host, c.host) << shown;
        EXPECT_EQ(got->port, c.port) << shown;
    }
}

TEST(DvrAddress, KeepsNumericAddressesAndLooksUpNames) {
    for (const char* numeric : {"127.0.0.1", "::1"}) {
        std::string host = numeric;
        EXPECT_TRUE(ResolveHost(&host));
        EXPECT_EQ(host, numeric);
    }
    std::string host = "localhost";
    EXPECT_TRUE(ResolveHost(&host));
    // Which loopback address comes first depends on the machine's resolver, so either will do.
    EXPECT_TRUE(host == "127.0.0.1" || host == "::1") << host;
    // The .invalid domain is reserved and never resolves, so the lookup must fail on any network.
    host = "no-such-host.invalid";
    EXPECT_FALSE(ResolveHost(&host));
}

}  // namespace
}  // namespace kes::cli
