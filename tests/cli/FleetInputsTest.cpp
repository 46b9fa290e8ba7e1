// What a fleet run is given and what it gives back: the inventory file, and the one exit code
// of several DVRs.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "cli/CameraSession.h"
#include "cli/Inventory.h"
#include "cli/RunReport.h"

namespace kes::cli {
namespace {

// Gives each test a folder for its inventory file, made before the test body and removed with all
// it holds afterwards.
class InventoryTest : public ::testing::Test {
  protected:
    void SetUp() override {
        // The test's name is part of the folder's, which keeps the tests of this fixture apart.
        folder_ =
            std::filesystem::temp_directory_path() /
            ("kes-inventory-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(folder_);
    }
    void TearDown() override { std::filesystem::remove_all(folder_); }

    // Each call overwrites the same sites.toml, and a row below expects that file name in its
    // error text. The stream closes within the statement, so the file is complete when the path is
    // returned.
    std::string Write(const std::string& text) {
        const auto path = (folder_ / "sites.toml").string();
        std::ofstream(path) << text;
        return path;
    }

    std::filesystem::path folder_;
};

TEST_F(InventoryTest, DvrsTakeTheDefaultsThenTheirOwnKeys) {
    // Values come in three layers, each overriding the one before: base, then [defaults], then the
    // DVR's own keys. "north" keeps the user from base and takes COM3 from [defaults]; the second
    // DVR replaces both with "night" and "CoC".
    DvrTarget base;
    base.connect.user = "from-the-command-line";
    const std::string file = Write(R"(
[defaults]
password_file = "keys/all.pw"
port = "COM3"
ids = [1, 2]

[[dvr]]
name = "north"
address = "10.0.0.1"

[[dvr]]
address = "10.0.0.2:8080"
port = "CoC"
channel = 5
ids = [7]
user = "night"
rev = 1
)");
    std::vector<DvrTarget> dvrs;
    std::string error;
    ASSERT_TRUE(ReadInventory(file, base, &dvrs, &error)) << error;
    ASSERT_EQ(dvrs.size(), 2u);
    EXPECT_EQ(dvrs[0].name, "north");
    EXPECT_EQ(dvrs[0].connect.user, "from-the-command-line");
    EXPECT_EQ(dvrs[0].connect.dvrPort, "COM3");
    EXPECT_EQ(dvrs[0].connect.ids, (std::vector<int>{1, 2}));
    // A relative password file is looked for beside the inventory, not in the working directory.
    EXPECT_EQ(dvrs[0].passwordFile, (folder_ / "keys/all.pw").string());
    EXPECT_EQ(dvrs[1].name, "10.0.0.2:8080");  // named by its address when unnamed
    EXPECT_EQ(dvrs[1].connect.dvrPort, "CoC");
    EXPECT_EQ(dvrs[1].connect.channel, 5);
    // A DVR's own list replaces the default one; the two are not merged into 1, 2, 7.
    EXPECT_EQ(dvrs[1].connect.ids, (std::vector<int>{7}));
    EXPECT_EQ(dvrs[1].connect.user, "night");
    EXPECT_EQ(dvrs[1].connect.rev, 1);
}

// Lines count from 1, and a fault is placed at the key that caused it. A missing address has no
// line of its own, so it is reported at the [[dvr]] header. Two unnamed DVRs with address "a" are
// both named "a", and the second header is the one refused.
TEST_F(InventoryTest, FaultsAreRefusedWithTheirLine) {
    const struct {
        const char* text;
        const char* message;
    } rows[] = {
        {"[[dvr]]\naddress = \"a\"\npasword_file = \"x\"\n", ":3: unknown key 'pasword_file'"},
        {"[[dvr]]\naddress = \"a\"\nids = [0]\n", ":3: ids must be a list of RS485 IDs"},
        {"[[dvr]]\naddress = \"a\"\nids = 3\n", ":3: ids must be a list"},
        {"[[dvr]]\naddress = \"a\"\nport = \"COM4\"\n", ":3: port must be COM1, COM2, COM3 or CoC"},
        {"[[dvr]]\naddress = \"a\"\nchannel = 17\n",
         ":3: channel must be a whole number from 1 to 16"},
        {"[[dvr]]\nname = \"x\"\n", ":1: this [[dvr]] has no address"},
        {"[[dvr]]\naddress = \"a\"\n[[dvr]]\naddress = \"a\"\n", ":3: a second DVR named 'a'"},
        {"[defaults]\nport = \"COM1\"\n", "names no DVR"},
        {"[site]\naddress = \"a\"\n", ":1: unknown section 'site'"},
        {"[[dvr]]\naddress = \n", "sites.toml:2:"},
    };
    for (const auto& row : rows) {
        std::vector<DvrTarget> dvrs;
        std::string error;
        EXPECT_FALSE(ReadInventory(Write(row.text), DvrTarget{}, &dvrs, &error)) << row.text;
        EXPECT_NE(error.find(row.message), std::string::npos) << row.text << "\n" << error;
    }
}

// Successes do not hide a failure, and the same failure twice keeps its own code. Two different
// failures become kExitSeveralFailures, except that an interruption wins: kExitNoAnswer with
// kExitInterrupted gives kExitInterrupted.
TEST(FleetExitCode, SaysWhatFailed) {
    // Builds one report for each code with the texts and the camera list left empty, so the exit
    // code is all that tells the links apart.
    const auto links = [](std::vector<int> codes) {
        std::vector<LinkReport> reports;
        for (int c : codes) reports.push_back(LinkReport{"", "", "", 0, c, "", {}});
        return reports;
    };
    const struct {
        std::vector<int> codes;
        int expected;
    } rows[] = {
        {{kExitNoAnswer}, kExitNoAnswer},
        {{kExitOk, kExitOk}, kExitOk},
        {{kExitOk, kExitNoConnection, kExitNoConnection}, kExitNoConnection},
        {{kExitNoConnection, kExitOk, kExitNoAnswer}, kExitSeveralFailures},
        {{kExitNoAnswer, kExitInterrupted}, kExitInterrupted},
    };
    for (const auto& row : rows)
        EXPECT_EQ(CombinedExitCode(links(row.codes)), row.expected)
            << ::testing::PrintToString(row.codes);
}

}  // namespace
}  // namespace kes::cli

namespace kes::cli {
namespace {

// A text that does not fit the whole pattern gives two empty parts, never one alone: a missing
// loader, a leading space or a trailing newline each empties both. When the loader's separator
// occurs twice, the last one divides the text, so the main part keeps "1 ,   Loader - v2" and the
// loader is "3".
TEST(VersionText, SplitsIntoMainAndLoader) {
    struct Case {
        const char* text;
        const char* main;
        const char* loader;
    } cases[] = {
        {"Main - v1.2.3 ,   Loader - v1.0.4B", "1.2.3", "1.0.4B"},
        {"Main - v ,   Loader - v", "", ""},
        {"Main - v1 ,   Loader - v2 ,   Loader - v3", "1 ,   Loader - v2", "3"},
        {"Main - v1.2.3", "", ""},
        {"Main - v1.2.3 ,   Loader - v1.0\n", "", ""},
        {" Main - v1.2.3 ,   Loader - v1.0.4B", "", ""},
        {"", "", ""},
    };
    for (const auto& c : cases) {
        const VersionParts parts = SplitVersionText(c.text);
        EXPECT_EQ(parts.main, c.main) << c.text;
        EXPECT_EQ(parts.loader, c.loader) << c.text;
    }
}

}  // namespace
}  // namespace kes::cli
