/*
 * Exercises the store of DVR keys and device credentials on real files, and the verdict passed on
 * a key that a DVR shows. The tests that write make a folder with mkdtemp and remove it at the
 * end, so they share nothing but the two constant fingerprints. Pins go in through PinKey and come
 * back through FindPinnedKey, credentials through a pair of their own, and Read fetches the whole
 * file where its exact layout matters. JudgeKey then weighs given, session and file pins against
 * each other.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "dvr/KnownDvrs.h"
#include "dvr/Tls.h"

namespace kes {
namespace {

// After the prefix come 43 base64 characters, 32 bytes with the closing = left off, the form
// NormaliseFingerprint returns.
const std::string kKeyA = "SHA256:kySr8MANdpgwgp0Sx+Stz+BjhClN1CivRpU8tnv8Zjo";
const std::string kKeyB = "SHA256:AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";

std::string Read(const std::string& path) {
    std::ifstream in(path);
    std::ostringstream all;
    all << in.rdbuf();
    return all.str();
}

TEST(KnownDvrs, PinReplacesOnlyItsOwnLineAndKeepsTheRest) {
    char folder[] = "/tmp/kes-known-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/kestrune/known_dvrs";
    ASSERT_TRUE(PinKey(file, "10.0.0.5", 8000, kKeyA, nullptr));  // folder made
    // The temporary stream closes at the end of this statement, so the added lines are in the file
    // before the next PinKey reads it.
    std::ofstream(file, std::ios::app) << "# the lab DVR\n[::1]:8000 " << kKeyB << "\n";
    // Port 8000 is already pinned, so its key changes in place on the first line; port 8001 counts
    // as another DVR and gets a new line at the end.
    ASSERT_TRUE(PinKey(file, "10.0.0.5", 8000, kKeyB, nullptr));
    ASSERT_TRUE(PinKey(file, "10.0.0.5", 8001, kKeyA, nullptr));
    EXPECT_EQ(Read(file), "10.0.0.5:8000 " + kKeyB + "\n# the lab DVR\n[::1]:8000 " + kKeyB +
                              "\n10.0.0.5:8001 " + kKeyA + "\n");
    EXPECT_EQ(FindPinnedKey(file, "::1", 8000), kKeyB);
    EXPECT_EQ(FindPinnedKey(file, "10.0.0.5", 8001), kKeyA);
    EXPECT_FALSE(FindPinnedKey(file, "10.0.0.6", 8000).has_value());
    std::filesystem::remove_all(folder);
}

TEST(KnownDvrs, DeviceCredentialsAreKeptBesideThePinsPerDvrAndUser) {
    char folder[] = "/tmp/kes-known-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = DeviceCredentialsFile(std::string(folder) + "/kestrune/known_dvrs");
    EXPECT_EQ(file, std::string(folder) + "/kestrune/device_credentials");
    EXPECT_EQ(DeviceCredentialsFile(""), "");
    ASSERT_TRUE(SaveDeviceCredential(file, "10.0.0.5", 8000, "admin", "kd1.a.b", nullptr));
    ASSERT_TRUE(SaveDeviceCredential(file, "10.0.0.5", 8000, "night shift", "kd1.c.d", nullptr));
    // The second save for admin replaces the first and keeps its place. The line of night shift
    // stays as it was, because host, port and user together select a line.
    ASSERT_TRUE(SaveDeviceCredential(file, "10.0.0.5", 8000, "admin", "kd1.e.f", nullptr));
    EXPECT_EQ(FindDeviceCredential(file, "10.0.0.5", 8000, "admin"), "kd1.e.f");
    EXPECT_EQ(FindDeviceCredential(file, "10.0.0.5", 8000, "night shift"), "kd1.c.d");
    EXPECT_FALSE(FindDeviceCredential(file, "10.0.0.5", 8001, "admin"));
    // Nothing that would break the file's lines is written.
    EXPECT_FALSE(SaveDeviceCredential(file, "10.0.0.5", 8000, "admin", "kd1 x", nullptr));
    // The user comes last, after the credential, so a name with a space in it can be the whole
    // rest of the line.
    EXPECT_EQ(Read(file), "10.0.0.5:8000 kd1.e.f admin\n10.0.0.5:8000 kd1.c.d night shift\n");
    // A credential logs its user in: nobody else on the machine may read it.
    namespace fs = std::filesystem;
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    std::filesystem::remove_all(folder);
}

// Eight threads write one file at once. A PinKey that worked from a stale copy would drop another
// thread's line, and the lookup for that port would fail.
TEST(KnownDvrs, PinsMadeAtOnceAreAllKept) {
    char folder[] = "/tmp/kes-known-XXXXXX";
    ASSERT_NE(mkdtemp(folder), nullptr);
    const std::string file = std::string(folder) + "/known_dvrs";
    std::vector<std::thread> pinners;
    // port is captured by value because the loop goes on changing it; file can go by reference, as
    // the threads are joined before it ends.
    for (uint16_t port = 8001; port <= 8008; ++port)
        pinners.emplace_back([&file, port] { PinKey(file, "10.0.0.5", port, kKeyA, nullptr); });
    for (auto& t : pinners) t.join();
    for (uint16_t port = 8001; port <= 8008; ++port)
        EXPECT_EQ(FindPinnedKey(file, "10.0.0.5", port), kKeyA) << port;
    std::filesystem::remove_all(folder);
}

TEST(KnownDvrs, JudgeKeyByGivenSessionAndFilePins) {
    DvrKeyTrust trust;
    // No pin can be found at this path, so until a session pin is set the key is Unknown and not
    // Changed.
    trust.knownFile = "/nonexistent/known_dvrs";
    DvrKeyQuestion q;
    EXPECT_EQ(JudgeKey(trust, "10.0.0.5", 80, kKeyA, &q), KeyVerdict::Unknown);
    EXPECT_FALSE(q.Changed());
    trust.sessionPins[DvrEndpoint("10.0.0.5", 80)] = kKeyA;
    EXPECT_EQ(JudgeKey(trust, "10.0.0.5", 80, kKeyA, &q), KeyVerdict::Trusted);
    EXPECT_EQ(JudgeKey(trust, "10.0.0.5", 80, kKeyB, &q), KeyVerdict::Changed);
    EXPECT_EQ(q.pinned, kKeyA);
    // A given fingerprint overrides every pin; written with padding, it is the same key.
    trust.expected = kKeyB + "=";
    EXPECT_EQ(JudgeKey(trust, "10.0.0.5", 80, kKeyB, &q), KeyVerdict::Trusted);
    EXPECT_EQ(JudgeKey(trust, "10.0.0.5", 80, kKeyA, &q), KeyVerdict::Changed);
    EXPECT_TRUE(q.knownFile.empty());  // the refusal points at the option, not a file
}

TEST(KnownDvrs, FingerprintsAreNormalisedOrRefused) {
    EXPECT_EQ(tls::NormaliseFingerprint(" sha256:" + kKeyA.substr(7) + "=\n"), kKeyA);
    for (const std::string& bad :
         std::vector<std::string>{"", "SHA256:", "MD5:abcd", "SHA256:AAAA", "SHA256:!" + kKeyA})
        EXPECT_EQ(tls::NormaliseFingerprint(bad), "") << bad;
    const auto identity = tls::MakeSelfSignedIdentity("test");
    ASSERT_TRUE(identity.has_value());
    const std::string key = tls::FingerprintOfPem(identity->certificatePem);
    EXPECT_EQ(tls::NormaliseFingerprint(key), key);
    const auto binding = tls::ServerEndPointBindingOfPem(identity->certificatePem);
    ASSERT_TRUE(binding.has_value());
    EXPECT_EQ(binding->size(), 32u);  // SHA-256, the certificate's signature digest
}

}  // namespace
}  // namespace kes
