/*
 * Exercises reading and writing of INI-style settings through GetPrivateProfileString and
 * WritePrivateProfileString, then the choice of the settings file and the loading of the program's
 * settings. Each test works in a fresh temporary folder that is deleted afterwards, and compares
 * either the raw bytes on disk or the value read back. The settings tests also steer the code
 * through environment variables, which belong to the whole process, so each test unsets what it
 * set before the next one runs.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "core/AppSettings.h"
#include "core/ProfileFile.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

class TempDir : public ::testing::Test {
  protected:
    void SetUp() override {
        // Must be a writable array: mkdtemp replaces the X characters in place.
        char tmpl[] = "/tmp/kes-profile-XXXXXX";
        dir_ = mkdtemp(tmpl);
        // Only the name is fixed here. The file does not exist until a test writes it, which the
        // first read and the refusal checks depend on.
        file_ = (dir_ / "Fw_Path.ini").string();
    }
    // Also copes with the tests that put a directory or a symbolic link in the folder; a link is
    // removed, not followed.
    void TearDown() override { fs::remove_all(dir_); }
    // Returns the bytes as they are on disk, line ends included, so a test can tell "\r\n" from
    // "\n".
    std::string Contents() const {
        std::ifstream in(file_);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    fs::path dir_;
    std::string file_;
};

TEST_F(TempDir, WritesCreateTheFileAndReadBack) {
    // A missing file is no error for a read: the default comes back.
    EXPECT_EQ(GetPrivateProfileString("Fw Path", "Main", "", file_), "");
    ASSERT_TRUE(WritePrivateProfileString("Fw Path", "Main", "/fw/R2460B_V2.bin", file_));
    ASSERT_TRUE(WritePrivateProfileString("Fw Path", "FPGA", "/fw/loader.bit", file_));
    // The second write of Main replaces its value in place, so the key stays ahead of FPGA and is
    // not listed twice.
    ASSERT_TRUE(WritePrivateProfileString("Fw Path", "Main", "/fw/other.bin", file_));
    EXPECT_EQ(Contents(), "[Fw Path]\r\nMain=/fw/other.bin\r\nFPGA=/fw/loader.bit\r\n");
    // Section and key are matched without regard to case.
    EXPECT_EQ(GetPrivateProfileString("fw path", "MAIN", "", file_), "/fw/other.bin");
    EXPECT_EQ(GetPrivateProfileString("Fw Path", "Missing", "dflt", file_), "dflt");
}

TEST_F(TempDir, KeepsOtherSectionsAndReadsPlatformFiles) {
    // The stream is a temporary, closed at the end of this statement, so the text is on disk
    // before the first read.
    std::ofstream(file_)
        << "; comment\r\n[Other]\r\nMain=x\r\n[Fw Path]\r\n  Main = \"C:\\fw\\a.bin\"  \r\n"
           "[Last]\r\nk=v\r\n";
    // Blanks around the key and the value are dropped, and so is the pair of quotes: the line
    // yields C:\fw\a.bin.
    EXPECT_EQ(GetPrivateProfileString("Fw Path", "Main", "", file_), "C:\\fw\\a.bin");
    // Adds a key to a section in the middle of the file. The sections on both sides, the comment
    // line and the Main of another section have to survive the rewrite.
    ASSERT_TRUE(WritePrivateProfileString("Fw Path", "FPGA", "b.bit", file_));
    EXPECT_EQ(GetPrivateProfileString("Other", "Main", "", file_), "x");
    EXPECT_EQ(GetPrivateProfileString("Last", "k", "", file_), "v");
    EXPECT_EQ(GetPrivateProfileString("Fw Path", "FPGA", "", file_), "b.bit");
    EXPECT_NE(Contents().find("; comment"), std::string::npos);
}

TEST_F(TempDir, CutsLongValuesLikeAFixedBuffer) {
    const std::string longPath(400, 'a');
    ASSERT_TRUE(WritePrivateProfileString("Fw Path", "Main", longPath, file_));
    EXPECT_EQ(GetPrivateProfileString("Fw Path", "Main", "", file_).size(), 259u);
    // Given room for it, the whole value of 400 characters comes back, so the cut to 259 happens
    // on reading and the file keeps everything.
    EXPECT_EQ(GetPrivateProfileString("Fw Path", "Main", "", file_, 1000), longPath);
}

TEST_F(TempDir, CutsAtCharactersNotBytes) {
    // 300 characters of two bytes and one of three: the cut keeps 259 whole characters.
    std::string path = "\xe2\x82\xac";
    for (int i = 0; i < 300; ++i) path += "\xc3\xa9";
    ASSERT_TRUE(WritePrivateProfileString("Fw Path", "Main", path, file_));
    const std::string read = GetPrivateProfileString("Fw Path", "Main", "", file_);
    // The first character takes 3 bytes and the next 258 take 2 each: 259 characters in 519 bytes.
    EXPECT_EQ(read, path.substr(0, 3 + 258 * 2));
}

TEST_F(TempDir, RefusesWhatWouldBreakOrLoseTheFile) {
    using Kind = ProfileWriteProblem::Kind;
    ProfileWriteProblem problem;
    // A line break would end the line and start a key of its own.
    EXPECT_FALSE(
        WritePrivateProfileString("Fw Path", "Main", "/fw/a\nFPGA=/evil", file_, &problem));
    EXPECT_EQ(problem.kind, Kind::kLineBreak);
    EXPECT_NE(problem.text.find("line break"), std::string::npos) << problem.text;
    // The refusal comes before anything is written, so not even an empty file is left.
    EXPECT_FALSE(fs::exists(file_));

    // A file that is there but cannot be read is never replaced by one key.
    fs::create_directory(file_);
    // A directory of that name stands in for an unreadable file. It works for root too, whom
    // permission bits would not stop.
    EXPECT_FALSE(WritePrivateProfileString("Fw Path", "Main", "/fw/a.bin", file_, &problem));
    EXPECT_EQ(problem.kind, Kind::kUnreadable);
    EXPECT_NE(problem.text.find("cannot be read"), std::string::npos) << problem.text;
    EXPECT_TRUE(fs::is_directory(file_));
}

TEST_F(TempDir, WritesThroughAFileOfItsOwn) {
    // A link planted where a fixed temporary name would be is not followed.
    const fs::path target = dir_ / "target";
    // The link's target does not exist, so a write that followed the link would create it, which
    // the check on target would show.
    fs::create_symlink(target, file_ + ".tmp");
    ASSERT_TRUE(WritePrivateProfileString("Fw Path", "Main", "/fw/a.bin", file_));
    EXPECT_FALSE(fs::exists(target));
    EXPECT_EQ(GetPrivateProfileString("Fw Path", "Main", "", file_), "/fw/a.bin");
    // Nothing is left beside the file but the planted link.
    int entries = 0;
    // The iterator lists the link itself even though it leads nowhere: the settings file and the
    // link make 2.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 2);
}

TEST_F(TempDir, UnwritableLocationFails) {
    // /proc takes no new files, whoever runs the test.
    ProfileWriteProblem problem;
    EXPECT_FALSE(WritePrivateProfileString("Fw Path", "Main", "x", "/proc/Fw_Path.ini", &problem));
    EXPECT_EQ(problem.kind, ProfileWriteProblem::Kind::kUnwritable);
}

TEST_F(TempDir, MissingFolderFails) {
    // The writer does not create missing folders. The problem argument is left out here, as it may
    // be.
    EXPECT_FALSE(
        WritePrivateProfileString("Fw Path", "Main", "x", (dir_ / "no/such.ini").string()));
}

TEST_F(TempDir, SettingsFileSitsBesideAWritableProgram) {
    EXPECT_EQ(SettingsFilePath((dir_ / "kestrune").string()), (dir_ / "Fw_Path.ini").string());
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    // The program's folder does not exist here, so the path falls back to the kestrune folder
    // under XDG_CONFIG_HOME.
    EXPECT_EQ(SettingsFilePath("/nonexistent/bin/kestrune"),
              (dir_ / "kestrune" / "Fw_Path.ini").string());
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(TempDir, DefaultPasswordMustBeFiveDigits) {
    // The user's and the system's settings both live in the test's folder: the machine's own
    // are never read.
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    const std::string system = (dir_ / "etc").string();
    // "1234" is too short and "12a45" holds a letter, so both give a problem and no password. An
    // empty variable counts as not set: no password, and no problem either.
    struct Case {
        const char* env;
        std::string password;
        bool problem;
    } cases[] = {
        {"12345", "12345", false}, {"1234", "", true}, {"12a45", "", true}, {"", "", false}};
    for (const auto& c : cases) {
        setenv("KESTRUNE_DVR_PASSWORD", c.env, 1);
        const auto s = LoadAppSettings(system);
        EXPECT_EQ(s.defaultDvrPassword, c.password) << c.env;
        EXPECT_EQ(!s.problem.empty(), c.problem) << c.env;
        if (c.problem) {
            // The message may describe the problem but must not repeat the rejected password.
            EXPECT_EQ(s.problem.find(c.env), std::string::npos) << "value leaked";
        }
    }
    // From here on the password can only come from the files.
    unsetenv("KESTRUNE_DVR_PASSWORD");
    fs::create_directories(dir_ / "etc");
    std::ofstream(dir_ / "etc" / "kestrune.conf") << "[dvr]\ndefault_password=11111\n";
    EXPECT_EQ(LoadAppSettings(system).defaultDvrPassword, "11111");
    // The user's file comes before the system's.
    fs::create_directories(dir_ / "kestrune");
    // The system's file with 11111 is still in place, so 54321 shows which of the two wins.
    std::ofstream(dir_ / "kestrune" / "kestrune.conf") << "[dvr]\ndefault_password=54321\n";
    EXPECT_EQ(LoadAppSettings(system).defaultDvrPassword, "54321");
    unsetenv("XDG_CONFIG_HOME");
}

TEST_F(TempDir, LocalPortEchoAndDirectionFromTheSettingsFile) {
    setenv("XDG_CONFIG_HOME", dir_.c_str(), 1);
    const std::string system = (dir_ / "etc").string();
    fs::create_directories(dir_ / "etc");
    fs::create_directories(dir_ / "kestrune");
    // A key with a bad value falls back to its default, "auto" or "none", and is named in the
    // problem. In the third row the user sets only echo, so direction still comes from the
    // system's file: "off kernel".
    const struct {
        const char* user;
        const char* system;
        const char* bus;      // "echo direction"
        const char* problem;  // part of it; "" for none
    } cases[] = {
        {"", "", "auto none", ""},
        {"", "[serial]\necho=on\ndirection=rts,after=2\n", "on rts,after=2", ""},
        // The user's file comes first, key by key.
        {"[serial]\necho=off\n", "[serial]\necho=on\ndirection=kernel\n", "off kernel", ""},
        {"[serial]\necho=maybe\n", "", "auto none", "setting echo in"},
        {"[serial]\ndirection=toggle\n", "", "auto none", "Direction control 'toggle'"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.user) + "|" + c.system);
        // Opening for output empties the file first, so nothing of the previous case stays, and an
        // empty text leaves an empty file.
        std::ofstream(dir_ / "kestrune" / "kestrune.conf") << c.user;
        std::ofstream(dir_ / "etc" / "kestrune.conf") << c.system;
        const AppSettings s = LoadAppSettings(system);
        EXPECT_EQ(EchoModeName(s.localBus.echo) + " " + DirectionText(s.localBus.direction), c.bus);
        // Searching for an empty text succeeds in any string, so for the cases without a problem
        // it is the next check that decides.
        EXPECT_NE(s.problem.find(c.problem), std::string::npos) << s.problem;
        EXPECT_EQ(s.problem.empty(), std::string(c.problem).empty()) << s.problem;
    }
    unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace kes
