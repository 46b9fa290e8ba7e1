#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dvrd/DvrConfig.h"

namespace kes::dvrd {
namespace {

std::string Verifier(const char* password) {
    return scram::FormatVerifier(*scram::MakeVerifier(password, scram::kMinIterations));
}

TEST(DvrConfig, ReadsTheDocumentedExample) {
    const std::string admin = Verifier("24680");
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
    EXPECT_EQ(c->maxPending, DvrConfig{}.maxPending);
    EXPECT_EQ(c->throttle.delayMs, 500u);
    EXPECT_EQ(c->throttle.maxDelayMs, 20000u);
    EXPECT_EQ(c->throttle.forgetAfterMs, ThrottleSettings{}.forgetAfterMs);
    EXPECT_FALSE(c->allowPlainLogin);
    // TLS files: absolute as given, else next to the configuration.
    EXPECT_EQ(c->tlsCertificateFile, "/etc/kestrune/dvr.crt");
    EXPECT_EQ(c->tlsKeyFile, "/etc/kestrune/dvrd-key.pem");
    EXPECT_EQ(c->listenAddress, "127.0.0.1");
    EXPECT_EQ(c->listenPort, 9000);
    EXPECT_EQ(c->timings.keepaliveMs, 5000u);
    EXPECT_EQ(c->timings.idleTimeoutMs, 20000u);
    EXPECT_EQ(c->timings.loginTimeoutMs, link::Timings{}.loginTimeoutMs);
    EXPECT_EQ(c->maxClients, 4u);
    ASSERT_EQ(c->users.size(), 2u);
    EXPECT_EQ(scram::FormatVerifier(c->users[0].verifier), admin);
    EXPECT_EQ(c->users[1].name, "tech one");
    ASSERT_EQ(c->ports.size(), 2u);
    EXPECT_EQ(c->ports.at(2).devicePath, "/dev/ttyUSB0");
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
        EXPECT_EQ(error.find("SCRAM-SHA-256$"), std::string::npos) << error;
        EXPECT_EQ(error.find("24680"), std::string::npos) << error;
    }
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
        std::string text = c.before;
        std::string error;
        ASSERT_TRUE(SetUserInConfigText(text, c.user, c.verifier, &error)) << error;
        EXPECT_EQ(text, c.after);
        EXPECT_TRUE(ParseConfig(text, "x", &error).has_value()) << error;
    }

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
        EXPECT_EQ(text, before);
    }
}

TEST(DvrConfig, LineParametersMapToLineSettings) {
    struct Case {
        SerialSettings params;
        std::optional<LineSettings> line;
    };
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
        ASSERT_EQ(line.has_value(), c.line.has_value());
        if (!line) continue;
        EXPECT_EQ(line->baud, c.line->baud);
        EXPECT_EQ(line->dataBits, c.line->dataBits);
        EXPECT_EQ(line->parity, c.line->parity);
        EXPECT_EQ(line->stopBits, c.line->stopBits);
    }
}

class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        std::string scratch =
            (std::filesystem::temp_directory_path() / "kes-config-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
        dir_ = scratch;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Make(const char* name, const std::string& text, mode_t mode) {
        const std::string path = (dir_ / name).string();
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    static struct stat Stat(const std::string& path) {
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st;
    }
    static std::string Read(const std::string& path) {
        std::string text, error;
        bool exists = false;
        EXPECT_TRUE(ReadConfigText(path, &text, &exists, &error)) << error;
        return text;
    }
    std::filesystem::path dir_;
};

TEST_F(ConfigFile, AnEditKeepsTheFileItsModeAndItsLink) {
    std::string error;
    // The mode of an existing file stays (its owner and group: DvrdProgram, as root).
    const std::string own = Make("own.toml", "old\n", 0640);
    ASSERT_TRUE(WriteConfigText(own, "new\n", &error)) << error;
    EXPECT_EQ(Read(own), "new\n");
    EXPECT_EQ(Stat(own).st_mode & 07777, 0640u);

    // A new file is for its owner only.
    const std::string fresh = (dir_ / "fresh.toml").string();
    ASSERT_TRUE(WriteConfigText(fresh, "x\n", &error)) << error;
    EXPECT_EQ(Stat(fresh).st_mode & 07777, 0600u);

    // A symbolic link stays a link; its target takes the text.
    const std::string target = Make("target.toml", "old\n", 0600);
    const std::string link = (dir_ / "link.toml").string();
    std::filesystem::create_symlink(target, link);
    ASSERT_TRUE(WriteConfigText(link, "via link\n", &error)) << error;
    EXPECT_TRUE(S_ISLNK(Stat(link).st_mode));
    EXPECT_EQ(Read(target), "via link\n");

    // A link to nowhere is reported, not replaced by a file.
    const std::string dangling = (dir_ / "dangling.toml").string();
    std::filesystem::create_symlink(dir_ / "nowhere" / "x.toml", dangling);
    EXPECT_FALSE(WriteConfigText(dangling, "x\n", &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(S_ISLNK(Stat(dangling).st_mode));
}

TEST_F(ConfigFile, ReadingSaysWhatIsWrong) {
    std::string text, error;
    bool exists = true;
    EXPECT_TRUE(ReadConfigText((dir_ / "missing.toml").string(), &text, &exists, &error));
    EXPECT_FALSE(exists);
    EXPECT_FALSE(LoadConfigFile((dir_ / "missing.toml").string(), &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;

    EXPECT_FALSE(ReadConfigText(dir_.string(), &text, &exists, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // A pipe is refused, not waited on.
    const std::string pipe = (dir_ / "pipe.toml").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    EXPECT_FALSE(ReadConfigText(pipe, &text, &exists, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;

    if (::geteuid() != 0) {  // root reads anything
        const std::string locked = Make("locked.toml", "x", 0000);
        EXPECT_FALSE(ReadConfigText(locked, &text, &exists, &error));
        EXPECT_NE(error.find("Permission denied"), std::string::npos) << error;
    }
}

TEST_F(ConfigFile, WarnsWhenOthersMayReadTheVerifiers) {
    const struct {
        mode_t mode;
        bool warned;
    } cases[] = {{0600, false}, {0400, false}, {0700, false},
                 {0640, true},  {0604, true},  {0644, true}};
    const std::string path = Make("mode.toml", "", 0600);
    for (const auto& c : cases) {
        ::chmod(path.c_str(), c.mode);
        const auto warning = ReadableByOthersWarning(path);
        EXPECT_EQ(warning.has_value(), c.warned) << std::oct << c.mode;
        if (warning) {
            EXPECT_NE(warning->find("chmod 600"), std::string::npos) << *warning;
        }
    }
    EXPECT_EQ(ReadableByOthersWarning((dir_ / "missing.toml").string()), std::nullopt);
}

}  // namespace
}  // namespace kes::dvrd
