// The configuration file on POSIX: modes, owners, links, pipes.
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

// Each test gets a scratch directory of its own, made before it runs and removed with everything
// in it afterwards, so the files, links and pipes of one test cannot meet those of another.
class ConfigFile : public ::testing::Test {
  protected:
    void SetUp() override {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string that ends with them; after the call scratch holds the real path.
        std::string scratch =
            (std::filesystem::temp_directory_path() / "kes-config-file-XXXXXX").string();
        ASSERT_NE(::mkdtemp(scratch.data()), nullptr);
        dir_ = scratch;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }
    std::string Make(const char* name, const std::string& text, mode_t mode) {
        const std::string path = (dir_ / name).string();
        // The unnamed stream closes at the end of this statement, so the text is written before
        // the mode changes. The mode is set by a separate chmod because creation alone would leave
        // it to the umask.
        std::ofstream(path) << text;
        ::chmod(path.c_str(), mode);
        return path;
    }
    static struct stat Stat(const std::string& path) {
        // lstat describes a link itself rather than its target, which the S_ISLNK checks depend
        // on. The struct starts zeroed, so the mode of a path that cannot be examined reads as 0.
        struct stat st {};
        ::lstat(path.c_str(), &st);
        return st;
    }
    static std::string Read(const std::string& path) {
        std::string text, error;
        bool exists = false;
        // A missing file also counts as a successful read, so a caller notices it only when it
        // compares the text.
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
    // The mask drops the file type bits and keeps the permission bits with setuid, setgid and
    // sticky. 0640 differs from the 0600 of a new file, so a rewrite that fell back to that
    // default would fail here.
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
    // The folder of the target is missing too, so writing through the link could not create the
    // file.
    std::filesystem::create_symlink(dir_ / "nowhere" / "x.toml", dangling);
    EXPECT_FALSE(WriteConfigText(dangling, "x\n", &error));
    EXPECT_NE(error.find("symbolic link"), std::string::npos) << error;
    EXPECT_TRUE(S_ISLNK(Stat(dangling).st_mode));
}

TEST_F(ConfigFile, ReadingSaysWhatIsWrong) {
    std::string text, error;
    // This starts as true so that the check below proves the call set it to false.
    bool exists = true;
    EXPECT_TRUE(ReadConfigText((dir_ / "missing.toml").string(), &text, &exists, &error));
    EXPECT_FALSE(exists);
    // The same missing file is no error for ReadConfigText, which reports it through exists, but
    // LoadConfigFile needs the file and fails.
    EXPECT_FALSE(LoadConfigFile((dir_ / "missing.toml").string(), &error));
    EXPECT_NE(error.find("does not exist"), std::string::npos) << error;

    EXPECT_FALSE(ReadConfigText(dir_.string(), &text, &exists, &error));
    EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    // A pipe is refused, not waited on.
    const std::string pipe = (dir_ / "pipe.toml").string();
    // Nothing opens this pipe for writing, so an ordinary blocking open for reading would hang the
    // test.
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
    // A read bit for the group or for others is enough for a warning: 0640 has the group's 0040,
    // 0604 the others' 0004. The owner's bits do not count, as 0400 and 0700 show.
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
    // Without a file there is nothing to warn about, so the result is empty rather than an error.
    EXPECT_EQ(ReadableByOthersWarning((dir_ / "missing.toml").string()), std::nullopt);
}

}  // namespace
}  // namespace kes::dvrd
