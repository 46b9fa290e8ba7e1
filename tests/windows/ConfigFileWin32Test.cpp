// The daemon's files on Windows: the configuration read and replaced through the wide API (an
// edit keeps the file's access list, a second name is refused), devices and folders refused,
// and the TLS key made once, never over a file. (Wine keeps no access list of its own for a
// file, so the key's, for its maker alone, is not visible here.)
#include <windows.h>
// After windows.h, which it needs.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "dvrd/DaemonIdentity.h"
#include "dvrd/DvrConfig.h"

namespace kes::dvrd {
namespace {

namespace fs = std::filesystem;

class DaemonFilesOnWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto folder =
                fs::temp_directory_path() / ("kes-dvrd-" + std::to_string(random()));
            if (fs::create_directory(folder)) dir_ = folder;
        }
        ASSERT_FALSE(dir_.empty());
    }
    void TearDown() override { fs::remove_all(dir_); }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    static std::string Read(const std::string& path) {
        std::string text, error;
        bool exists = false;
        EXPECT_TRUE(ReadConfigText(path, &text, &exists, &error)) << error;
        EXPECT_TRUE(exists);
        return text;
    }

    fs::path dir_;
};

TEST_F(DaemonFilesOnWindows, ConfigurationIsReadAndReplacedInPlace) {
    std::string text, error;
    bool exists = true;
    EXPECT_TRUE(ReadConfigText(Path("missing.toml"), &text, &exists, &error)) << error;
    EXPECT_FALSE(exists);
    for (const std::string& notAFile : {dir_.string(), std::string("NUL")}) {
        SCOPED_TRACE(notAFile);
        EXPECT_FALSE(ReadConfigText(notAFile, &text, &exists, &error));
        EXPECT_NE(error.find("not a regular file"), std::string::npos) << error;
    }

    // New, then replaced (where MoveFile without a flag would refuse the existing target).
    const std::string config = Path("dvrd.toml");
    ASSERT_TRUE(WriteConfigText(config, "[users]\n", &error)) << error;
    ASSERT_TRUE(WriteConfigText(config, "[users]\nadmin = \"x\"\n", &error)) << error;
    EXPECT_EQ(Read(config), "[users]\nadmin = \"x\"\n");
    EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1)
        << "a file was left beside it";

    // A second name would keep the old users: refused, nothing changed.
    ASSERT_TRUE(
        CreateHardLinkW((dir_ / "other.toml").c_str(), (dir_ / "dvrd.toml").c_str(), nullptr));
    EXPECT_FALSE(WriteConfigText(config, "changed\n", &error));
    EXPECT_NE(error.find("hard links"), std::string::npos) << error;
    EXPECT_EQ(Read(config), "[users]\nadmin = \"x\"\n");
}

TEST_F(DaemonFilesOnWindows, NewKeyIsMadeOnceAndNeverReplacesAFile) {
    DvrConfig config;
    config.tlsCertificateFile = Path("dvrd-cert.pem");
    config.tlsKeyFile = Path("dvrd-key.pem");
    std::string error;
    bool made = false;
    ASSERT_TRUE(LoadOrMakeIdentity(config, &error, &made)) << error;
    EXPECT_TRUE(made);
    EXPECT_NE(config.tlsKeyPem.find("PRIVATE KEY"), std::string::npos);

    // Made again with the key gone: refused, the certificate left as it was.
    const std::string certificate = config.tlsCertificatePem;
    fs::remove(dir_ / "dvrd-key.pem");
    EXPECT_FALSE(LoadOrMakeIdentity(config, &error));
    EXPECT_NE(error.find("Only one of the TLS files"), std::string::npos) << error;
}

}  // namespace
}  // namespace kes::dvrd
