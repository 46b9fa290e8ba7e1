/*
 * Checks how the daemon's TOML text becomes a DvrConfig, how a user entry is put into that text,
 * and how numeric line parameters become serial line settings. The configuration texts are strings
 * built in the tests; the path given to ParseConfig appears in error messages and is the base for
 * TLS file names. Users entries get their SCRAM verifiers from one helper with the lowest
 * iteration count. Each text that SetUserInConfigText edits successfully goes back through
 * ParseConfig, so the editor and the reader have to agree on the format.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "dvrd/DvrConfig.h"

namespace kes::dvrd {
namespace {

std::string Verifier(const char* password) {
    // The minimum iteration count keeps the tests quick. The result is dereferenced directly, so
    // the password must be one that MakeVerifier accepts.
    return scram::FormatVerifier(*scram::MakeVerifier(password, scram::kMinIterations));
}

TEST(DvrConfig, ReadsTheDocumentedExample) {
    // Kept in a variable because the parsed entry is compared with this exact string further down;
    // a verifier contains a salt, so a second call need not give the same text.
    const std::string admin = Verifier("24680");
    // The raw string is closed and reopened around each verifier. The quote just before each break
    // and the one just after it are part of the TOML, not of the C++ literal.
    const std::string text = R"(# a DVR with one real port and simulated cameras
[listen]
address = "127.0.0.1"
port = 9000

[link]
keepalive_ms = 5000
idle_timeout_ms = 20000
max_clients = 4
max_pending_per_address = 2

[login]
delay_ms = 500
max_delay_ms = 20000

[tls]
certificate = "/etc/kestrune/dvr.crt"

[users]
admin = ")" + admin + R"("
"tech one" = ")" + Verifier("x") +
                             R"("

[[port]]
number = 2
device = "/dev/ttyUSB0"
baud = 9600

[[port]]
number = 11
cameras = ["id=1,type=B,form=A", "id=2,type=M,form=N"]
)";
    std::string error;
    const auto c = ParseConfig(text, "/etc/kestrune/dvrd.toml", &error);
    ASSERT_TRUE(c.has_value()) << error;
    EXPECT_EQ(c->maxPendingPerAddress, 2u);
    // Keys that the text leaves out are compared with a default-constructed object instead of a
    // number, so changing a default does not break this test.
    EXPECT_EQ(c->maxPending, DvrConfig{}.maxPending);
    EXPECT_EQ(c->throttle.delayMs, 500u);
    EXPECT_EQ(c->throttle.maxDelayMs, 20000u);
    EXPECT_EQ(c->throttle.forgetAfterMs, ThrottleSettings{}.forgetAfterMs);
    EXPECT_FALSE(c->allowPlainLogin);
    // TLS files: absolute as given, else next to the configuration.
    // As paths: Windows joins the folder and the default name with its own separator.
    EXPECT_EQ(std::filesystem::path(c->tlsCertificateFile), "/etc/kestrune/dvr.crt");
    // The text names no key file, so the default name is joined to the folder of the configuration
    // path passed to ParseConfig.
    EXPECT_EQ(std::filesystem::path(c->tlsKeyFile), "/etc/kestrune/dvrd-key.pem");
    EXPECT_EQ(c->listenAddress, "127.0.0.1");
    EXPECT_EQ(c->listenPort, 9000);
    EXPECT_EQ(c->timings.keepaliveMs, 5000u);
    EXPECT_EQ(c->timings.idleTimeoutMs, 20000u);
    EXPECT_EQ(c->timings.loginTimeoutMs, link::Timings{}.loginTimeoutMs);
    EXPECT_EQ(c->maxClients, 4u);
    // ASSERT rather than EXPECT, since the lines below index into the vector and must not run if
    // it is shorter.
    ASSERT_EQ(c->users.size(), 2u);
    EXPECT_EQ(scram::FormatVerifier(c->users[0].verifier), admin);
    EXPECT_EQ(c->users[1].name, "tech one");
    ASSERT_EQ(c->ports.size(), 2u);
    // Ports are looked up by their configured number, so 2 and 11 are keys and not positions.
    EXPECT_EQ(c->ports.at(2).devicePath, "/dev/ttyUSB0");
    // Giving only the baud rate is enough to fix the line; the parity then falls back to 'N'.
    ASSERT_TRUE(c->ports.at(2).fixedLine.has_value());
    EXPECT_EQ(c->ports.at(2).fixedLine->baud, 9600u);
    EXPECT_EQ(c->ports.at(2).fixedLine->parity, 'N');
    ASSERT_EQ(c->ports.at(11).cameras.size(), 2u);
    EXPECT_EQ(c->ports.at(11).cameras[1].id, 2);
    EXPECT_EQ(c->ports.at(11).cameras[1].typeLetter, 'M');
}

TEST(DvrConfig, RefusesMistakesWithAReasonAndNeverEchoesAVerifier) {
    const std::string good = Verifier("secret");
    struct Case {
        std::string text;
        const char* reason;  // part of the message
    };
    // Each text should fail for the reason beside it. Some cases sit on an edge: an idle timeout
    // equal to the keepalive is refused, so it has to be longer; an empty cameras list next to a
    // device still counts as giving both; the number 1 is not accepted as a boolean; and a
    // verifier that lost its last two characters is refused like a plain password.
    const Case cases[] = {
        {"[listen]\nport = 70000\n", "listen.port"},
        {"[listen]\nprot = 1\n", "unknown key 'prot'"},
        {"[listen]\nport = \"80\"\n", "listen.port"},
        {"[users]\nadmin = \"24680\"\n", "adduser"},
        {"[users]\nadmin = \"" + good.substr(0, good.size() - 2) + "\"\n", "adduser"},
        {"[[port]]\nnumber = 4\ndevice = \"/dev/x\"\n", "neither"},
        {"[[port]]\ndevice = \"/dev/x\"\n", "needs its number"},
        {"[[port]]\nnumber = 1\n", "either a device"},
        {"[[port]]\nnumber = 1\ndevice = \"/dev/x\"\ncameras = []\n", "either a device"},
        {"[[port]]\nnumber = 1\ndevice = \"/dev/x\"\n[[port]]\nnumber = 1\ndevice = \"/dev/y\"\n",
         "twice"},
        {"[[port]]\nnumber = 12\ncameras = [\"id=1\", \"id=1\"]\n", "two cameras"},
        {"[[port]]\nnumber = 12\ncameras = [\"id=300\"]\n", "camera of port 12"},
        {"[[port]]\nnumber = 2\ndevice = \"/dev/x\"\nparity = \"X\"\n", "parity"},
        {"[link]\nkeepalive_ms = 5000\nidle_timeout_ms = 5000\n", "idle_timeout_ms"},
        {"[login]\nallow_plain = 1\n", "login.allow_plain"},
        {"[login]\ndelay = 1\n", "unknown key 'delay'"},
        {"[tls]\ncert = \"x.pem\"\n", "unknown key 'cert'"},
        {"[listen\n", "dvrd.toml:1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        EXPECT_FALSE(ParseConfig(c.text, "dvrd.toml", &error).has_value());
        EXPECT_NE(error.find(c.reason), std::string::npos) << error;
        // A user typing a password where a verifier belongs, or damaging a verifier, must not find
        // it repeated in the message, which may end up in a terminal or a log. The two searches
        // cover the verifier prefix and the plain password from the table.
        EXPECT_EQ(error.find("SCRAM-SHA-256$"), std::string::npos) << error;
        EXPECT_EQ(error.find("24680"), std::string::npos) << error;
    }
}

TEST(DvrConfig, ReadsAPortsEchoAndDirection) {
    const struct {
        const char* keys;
        const char* parsed;  // "echo direction"; nullptr: refused
        const char* reason;
    } cases[] = {
        {"", "auto none", ""},
        {"echo = \"on\"\ndirection = \"kernel,after=1\"\n", "on kernel,after=1", ""},
        {"echo = \"off\"\ndirection = \"rts,rts-low\"\n", "off rts,rts-low", ""},
        {"echo = \"yes\"\n", nullptr, "echo of port 2 must be \"auto\", \"on\" or \"off\""},
        {"echo = true\n", nullptr, "echo of port 2 must be"},
        {"direction = \"toggle\"\n", nullptr, "direction of port 2: Direction control 'toggle'"},
        {"direction = 1\n", nullptr, "write it as a text"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keys);
        // The keys are appended after the port header, so TOML assigns them to port 2.
        const std::string text =
            std::string("[[port]]\nnumber = 2\ndevice = \"/dev/ttyS1\"\n") + c.keys;
        std::string error;
        const auto config = ParseConfig(text, "dvrd.toml", &error);
        if (c.parsed == nullptr) {
            EXPECT_FALSE(config);
            EXPECT_NE(error.find("dvrd.toml:"), std::string::npos) << error;
            EXPECT_NE(error.find(c.reason), std::string::npos) << error;
            continue;
        }
        ASSERT_TRUE(config) << error;
        const BusOptions& bus = config->ports.at(2).bus;
        // Both settings are turned back into text and joined with a space, so one string checks
        // the pair. With no keys given this yields "auto none", the defaults.
        EXPECT_EQ(EchoModeName(bus.echo) + " " + DirectionText(bus.direction), c.parsed);
    }
    std::string error;
    // Port 11 has simulated cameras and no device, so even a valid echo value is refused there.
    EXPECT_FALSE(ParseConfig("[[port]]\nnumber = 11\ncameras = [\"id=1\"]\necho = \"on\"\n",
                             "dvrd.toml", &error));
    EXPECT_NE(error.find("echo of port 11 belongs to a device"), std::string::npos) << error;
}

TEST(DvrConfig, SetUserEditsOnlyTheUsersEntry) {
    const std::string v1 = Verifier("one");
    const std::string v2 = Verifier("two");
    struct Case {
        const char* what;
        std::string before;
        std::string user;
        std::string verifier;
        std::string after;
    };
    // The whole text is compared, so comments, blank lines and the order of other entries must
    // survive. A missing table is appended after a blank line, a new user goes directly below the
    // header and before existing ones, a known user keeps its place and gets the new verifier, and
    // a name with a space is written as a quoted key.
    const Case cases[] = {
        {"empty file", "", "admin", v1, "[users]\nadmin = \"" + v1 + "\"\n"},
        {"file without users", "# mine\n[listen]\nport = 1\n", "admin", v1,
         "# mine\n[listen]\nport = 1\n\n[users]\nadmin = \"" + v1 + "\"\n"},
        {"new user below the header",
         "[users] # people\nbob = \"" + v2 + "\"\n\n[[port]]\nnumber = 1\ndevice = \"/d\"\n",
         "admin", v1,
         "[users] # people\nadmin = \"" + v1 + "\"\nbob = \"" + v2 +
             "\"\n\n[[port]]\nnumber = 1\ndevice = \"/d\"\n"},
        {"replaced password", "[users]\n# the boss\nadmin = \"" + v1 + "\"\nbob = \"" + v2 + "\"\n",
         "admin", v2, "[users]\n# the boss\nadmin = \"" + v2 + "\"\nbob = \"" + v2 + "\"\n"},
        {"name that needs quotes", "", "tech one", v1, "[users]\n\"tech one\" = \"" + v1 + "\"\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // The function edits its argument in place, so it works on a copy of the table entry.
        std::string text = c.before;
        std::string error;
        ASSERT_TRUE(SetUserInConfigText(text, c.user, c.verifier, &error)) << error;
        EXPECT_EQ(text, c.after);
        EXPECT_TRUE(ParseConfig(text, "x", &error).has_value()) << error;
    }

    // In the first two texts users already exists in a form other than a [users] header. TOML does
    // not allow the same table to be defined again, so appending that header would make the file
    // invalid.
    const std::pair<std::string, std::string> refused[] = {
        {"users = { admin = \"x\" }\n", "admin"},  // an inline table
        {"users.admin = \"x\"\n", "admin"},        // dotted keys, no [users] header
        {"[users\n", "admin"},                     // not TOML
        {"", "bad\nname"},                         // control character in the name
        {"", ""},
    };
    for (const auto& [before, user] : refused) {
        SCOPED_TRACE(before + "/" + user);
        std::string text = before;
        std::string error;
        EXPECT_FALSE(SetUserInConfigText(text, user, v1, &error));
        EXPECT_FALSE(error.empty());
        // A refused edit must leave the text exactly as it was, so a caller never holds a
        // half-edited configuration.
        EXPECT_EQ(text, before);
    }
}

TEST(DvrConfig, LineParametersMapToLineSettings) {
    struct Case {
        SerialSettings params;
        std::optional<LineSettings> line;
    };
    // The first number is the port and does not affect the line; the others are indexes for baud
    // rate, data bits, parity and stop bits. {2, 6, 3, 0, 0} gives 19200 baud, 5 + 3 = 8 data
    // bits, 'N' and 0 + 1 = 1 stop bit. Parity 1 is 'O' and 2 is 'E'. Each refused row has one
    // index outside its range, such as baud 10 just past the last valid 9.
    const Case cases[] = {
        {{2, 6, 3, 0, 0}, LineSettings{19200, 8, 'N', 1}},
        {{2, 0, 0, 1, 1}, LineSettings{300, 5, 'O', 2}},
        {{2, 9, 2, 2, 0}, LineSettings{115200, 7, 'E', 1}},
        {{2, 10, 3, 0, 0}, std::nullopt},
        {{2, -1, 3, 0, 0}, std::nullopt},
        {{2, 6, 4, 0, 0}, std::nullopt},
        {{2, 6, 3, 3, 0}, std::nullopt},
        {{2, 6, 3, 0, 2}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto line = LineFromParams(c.params);
        // This has to stop the test on a mismatch: once both sides agree, the check of line below
        // also covers c.line, and neither empty optional is dereferenced.
        ASSERT_EQ(line.has_value(), c.line.has_value());
        if (!line) continue;
        EXPECT_EQ(line->baud, c.line->baud);
        EXPECT_EQ(line->dataBits, c.line->dataBits);
        EXPECT_EQ(line->parity, c.line->parity);
        EXPECT_EQ(line->stopBits, c.line->stopBits);
    }
}

}  // namespace
}  // namespace kes::dvrd
