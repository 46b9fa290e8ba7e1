/*
 * Checks which firmware and loader choices are accepted for a camera, and what an acceptance
 * changes. CheckFirmwareFiles takes a plain input and returns a result without touching the
 * session; FileCheckInputFrom fills that input from the session, and ApplyFileCheck writes the
 * result back. The name rules run as one table, while the order of the link and file tests is
 * checked step by step. Image sizes and file kinds are judged separately, on real files in a
 * temporary folder.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include "camera/FirmwareCheck.h"

namespace kes {
namespace {

// The four type refusals belong to camera types 1 (B), 2 (AF), 3 (D) and 4 (BM).
const std::string kTypeB =
    "Camera model is R2460B.\nPlease select correct FW file for your camera model.";
const std::string kTypeAf =
    "Camera model is R2460AF.\nPlease select correct FW file for your camera model.";
const std::string kTypeD =
    "Camera model is R2460D(Non-AF).\nPlease select correct FW file for your camera model.";
const std::string kTypeBm =
    "Camera model is R2460BM.\nPlease select correct FW file for your camera model.";
// The revision refusals: kRev1 is expected for rev 0 and kRev2 for rev 1.
const std::string kRev1 =
    "Camera model is Rev 1.0.\nPlease select correct FW file for your camera model.";
const std::string kRev2 =
    "Camera model is Rev 2.0.\nPlease select correct FW file for your camera model.";
const std::string kNonPoc = "Camera model is Non-PoC.\nPlease select correct camera model.";
const std::string kCheckModel = "Please check the camera model.";

using Code = std::array<uint8_t, 2>;
constexpr Code kKept{0x5A, 0xA5};  // the code of the last accepted check
// Expected when an accepted name carries no known model letters, as with "B__", "PXX" or an empty
// name.
constexpr Code kNone{0xFF, 0xFF};

struct CheckCase {
    const char* firmware;  // path; the name starts at its last '/'
    int32_t rev;
    bool coc;
    uint8_t type;
    // Used here with type 3 only: without it "VD_" passes and "BM_" is refused, with it "BM_" and
    // "PAF" pass.
    bool prefixed;
    std::string refusal;  // empty: accepted
    // The default suits refused rows and an acceptance that leaves the code alone.
    Code code = kKept;
    bool blind = false;
    const char* loader = "";
};

// Names: positions 5 to 7 carry the model letters, 9 and 10 the revision digits.
TEST(FirmwareCheck, NameRules) {
    // Positions count from 0: in "R2460AF_v12.bin" the letters "AF_" are at 5 to 7, '1' at 9 and
    // '2' at 10. Rev 1 accepts that name through position 10, but refuses "R2460AF_v1.bin", which
    // has '.' there. The type is tested before the revision, so an empty name with type 1 gives
    // kTypeB and not kRev2. Type 0 is refused at rev 0, and every accepted type 0 row expects
    // blind mode.
    const CheckCase cases[] = {
        // type test and code rule, model path
        {"/fw/R2460B__v2.bin", 1, false, 1, false, "", kNone},
        {"/fw/R2460BM_v2.bin", 1, false, 1, false, kTypeB},
        {"/fw/R2460BM_v2.bin", 1, false, 4, false, "", {0x02, 0x00}},
        {"/fw/R2460B__v2.bin", 1, false, 4, false, kTypeBm},
        {"/fw/R2460AF_v2.bin", 1, false, 2, false, "", {0x01, 0x00}},
        {"/fw/R2460VD_v2.bin", 1, false, 2, false, kTypeAf},
        {"/fw/R2460VD_v2.bin", 1, false, 3, false, "", {0x03, 0x00}},
        {"/fw/R2460BM_v2.bin", 1, false, 3, false, kTypeD},
        {"/fw/R2460BM_v2.bin", 1, false, 3, true, "", {0x02, 0x00}},
        {"/fw/R2460PAFv2.bin", 1, false, 3, true, "", {0x11, 0x00}},
        {"/fw/R2460AF_v2.bin", 1, false, 3, true, kTypeD},
        {"/fw/R2460B__v2.bin", 1, false, 3, true, kTypeD},
        {"/fw/R2460AF_v2.bin", 0, false, 0, false, kCheckModel},
        {"/fw/R2460PBMv2.bin", 1, false, 0, false, "", {0x22, 0x00}, true},
        {"/fw/R2460PVDv2.bin", 1, false, 0, false, "", {0x33, 0x00}, true},
        {"/fw/R2460PXXv2.bin", 1, false, 0, false, "", kNone, true},
        // revision test
        {"/fw/R2460AF_v1.bin", 0, false, 2, false, "", {0x01, 0x00}},
        {"/fw/R2460AF_v2.bin", 0, false, 2, false, kRev1},
        {"/fw/R2460AF_v1.bin", 1, false, 2, false, kRev2},
        {"/fw/R2460AF_v12.bin", 1, false, 2, false, "", {0x01, 0x00}},
        {"/fw/R2460B", 1, false, 1, false, kRev2},  // position 6 is beyond the end
        {"/fw/R2460AF_v1.bin", 0, true, 2, false, "", {0x01, 0x00}},  // Rev1.0 ignores coax
        // only a loader: the name is empty
        {"", 1, false, 1, false, kTypeB, kKept, false, "/fw/R2460L.bit"},
        {"", 0, false, 0, false, kCheckModel, kKept, false, "/fw/R2460L.bit"},
        {"", 1, false, 0, false, kRev2, kKept, false, "/fw/R2460L.bit"},
        {"", 1, true, 0, false, "", kNone, true, "/fw/R2460L.bit"},
        // coax path
        {"/fw/R2460PAFv2.bin", 1, true, 0, false, "", {0x11, 0x00}, true},
        {"/fw/R2460AF_v2.bin", 1, true, 2, false, kNonPoc},
        {"/fw/R2460B__v2.bin", 1, true, 1, false, kNonPoc},  // every known type is refused
        {"/fw/R2460BM_v2.bin", 1, true, 4, false, kNonPoc},
        {"/fw/R2460AF_v1_.bin", 1, true, 0, false, kRev2},
        {"/fw/R2460AF_v12.bin", 1, true, 0, false, "", kKept, true},
        {"/fw/R2460AF_v2.bin", 1, true, 0, false, "", {0x01, 0x00}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.firmware) + " rev " + std::to_string(c.rev) + " coc " +
                     std::to_string(c.coc) + " type " + std::to_string(c.type) + " prefixed " +
                     std::to_string(c.prefixed));
        FileCheckInput in;
        in.dvrConnected = in.dvrPortOpen = true;
        in.firmwarePath = c.firmware;
        in.loaderPath = c.loader;
        in.modelRev = c.rev;
        in.cocMode = c.coc;
        in.cameraType = c.type;
        in.prefixedVersion = c.prefixed;
        // Starting from a recognisable code lets the checks tell a kept code from a newly set one.
        in.currentModelCode = kKept;
        const FileCheckResult r = CheckFirmwareFiles(in);
        EXPECT_EQ(r.refusal, c.refusal);
        EXPECT_EQ(r.accepted, c.refusal.empty());
        EXPECT_FALSE(r.refreshBeforeRefusal);
        // Refused rows leave the code and blind columns at their defaults, so these are compared
        // for acceptances only.
        if (r.accepted) {
            EXPECT_EQ(r.modelCode, c.code);
            // One accepted row expects false here: the coax case "R2460AF_v12.bin", which turns
            // blind mode on but keeps the code.
            EXPECT_EQ(r.modelCodeSet, c.code != kKept);
            EXPECT_EQ(r.blindMode, c.blind);
        }
    }
}

TEST(FirmwareCheck, LinkAndFileChoiceComeFirst) {
    // Nothing is connected at first. Each step below cures one refusal and so uncovers the next:
    // link, then port, then file choice.
    FileCheckInput in;
    in.firmwarePath = "/fw/R2460AF_v2.bin";
    in.cameraType = 2;
    EXPECT_EQ(CheckFirmwareFiles(in).refusal,
              "DVR is not Connected!\n\nPlease Use the Connect button to access the DVR.");
    in.dvrConnected = true;
    EXPECT_EQ(CheckFirmwareFiles(in).refusal,
              "Serial port is not opened!\n\nPlease Check the DVR status.");
    in.dvrPortOpen = true;
    // With no loader chosen either, nothing is left to send. A loader alone would get past this
    // test, as the table shows.
    in.firmwarePath.clear();
    const FileCheckResult r = CheckFirmwareFiles(in);
    EXPECT_EQ(r.refusal,
              "There is no selected firmware upgrade file!\n\nSelect the file to upgrade.");
    // The refusals in the table expect this flag to be false; a missing file choice sets it.
    EXPECT_TRUE(r.refreshBeforeRefusal);
}

TEST(FirmwareCheck, AppliesOnlyAnAcceptance) {
    SessionState s;
    s.g_ModelCode[0] = 0x5A;
    s.m_DvrConnected = s.m_DvrPortOpen = 1;
    s.m_CameraType = 2;
    s.m_FirmwarePath = "/fw/R2460AF_v1.bin";  // type fits, revision does not
    const FileCheckResult refused = CheckFirmwareFiles(FileCheckInputFrom(s));
    // Applying a refusal must leave the session as it was, so callers can pass on any result
    // without testing it first.
    ApplyFileCheck(s, refused);
    EXPECT_EQ(s.g_ModelCode[0], 0x5A);
    EXPECT_EQ(s.m_BlindMode, 0);

    // Type 0 makes the acceptance a blind one, so both effects show: the first code byte goes from
    // 0x5A to 0x01 and the flag from 0 to 1.
    s.m_CameraType = 0;
    s.m_FirmwarePath = "/fw/R2460AF_v2.bin";
    ApplyFileCheck(s, CheckFirmwareFiles(FileCheckInputFrom(s)));
    EXPECT_EQ(s.g_ModelCode[0], 0x01);
    EXPECT_EQ(s.g_ModelCode[1], 0x00);
    EXPECT_EQ(s.m_BlindMode, 1);
}

TEST(FirmwareCheck, FileNameAndLoaderMark) {
    // The name is what follows the last '/': the whole path if there is none, and nothing if the
    // path ends in one.
    const std::pair<const char*, const char*> names[] = {
        {"/home/tech/fw/R2460AF_v2.bin", "R2460AF_v2.bin"},
        {"R2460AF_v2.bin", "R2460AF_v2.bin"},
        {"/home/tech/", ""},
        {"C:\\fw\\R2460AF_v2.bin", "C:\\fw\\R2460AF_v2.bin"},  // no folder on this platform
    };
    for (const auto& [path, name] : names) EXPECT_EQ(FileNameOf(path), name) << path;

    // The mark is a capital 'L' at position 7, 8 or 9, counted from 0; three underscores push it
    // to 10, which is too far. The accented pairs tell characters from bytes: in "Ré460AF__L.bit"
    // the 'L' is character 9 but byte 10, and in "Ré46AFL.bit" it is character 6 but byte 7.
    const std::pair<const char*, bool> marks[] = {
        {"R2460AFL.bit", true},
        {"R2460AF_L.bit", true},
        {"R2460AF__L.bit", true},
        {"R2460AF___L.bit", false},
        {"L2460AF.bin", false},
        {"R2460AFl.bit", false},
        {"R2460AF", false},
        {"", false},
        // Positions count characters: "é" is one character in two bytes.
        {"Ré460AF__L.bit", true},
        {"Ré46AFL.bit", false},
        {"R€460AF__L.bit", true},  // three bytes
        {"R€46AFL.bit", false},
        {"R\U0001F600460AF__L.bit", true},  // four bytes
    };
    for (const auto& [name, marked] : marks) EXPECT_EQ(HasLoaderMark(name), marked) << name;
    // A mark in the folder part is no mark of the file.
    EXPECT_FALSE(HasLoaderMark(FileNameOf("/fw/R2460AFL/a.bin")));
}

TEST(FirmwareCheck, AcceptsOnlyRegularFilesTheCameraCanTake) {
    // mkdtemp overwrites the six X's in place, so the template must be a writable string, which
    // then holds the real path.
    std::string scratch =
        (std::filesystem::temp_directory_path() / "kes-image-sizes-XXXXXX").string();
    ASSERT_NE(mkdtemp(scratch.data()), nullptr);
    const std::filesystem::path dir = scratch;
    const auto make = [&](const char* name, uint64_t size) {
        const std::string path = (dir / name).string();
        // The file must exist before resize_file can set its length, so it is created empty and
        // closed first.
        std::ofstream(path, std::ios::binary).close();
        std::filesystem::resize_file(path, size);  // sparse: no disk use
        return path;
    };
    // The limit itself is refused, so this is the largest size that fits. The download header
    // carries the length in three bytes, which end at 0xFFFFFF, one byte short of 16 MiB.
    const std::string fits = make("fits.bin", kMaxImageSize - 1);
    const std::string one = make("one.bin", 1);
    const std::string large = make("large.bin", kMaxImageSize);
    const std::string empty = make("empty.bin", 0);
    const std::string folder = (dir / "folder.bin").string();
    std::filesystem::create_directories(folder);
    const std::string pipe = (dir / "pipe.bin").string();
    ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
    const std::string link = (dir / "link.bin").string();
    std::filesystem::create_symlink(one, link);
    const std::string missing = (dir / "missing.bin").string();

    // An empty optional means no objection, which is not the same as a refusal with empty text.
    const struct {
        std::string path;
        std::optional<std::string> refusal;
    } cases[] = {
        {fits, std::nullopt},
        {one, std::nullopt},
        {link, std::nullopt},  // a link to an image is that image
        {large, TooLargeMessage(large)},
        {empty, EmptyImageMessage(empty)},
        {folder, NotAFileMessage(folder)},
        {pipe, NotAFileMessage(pipe)},  // not opened: that would wait for a writer
        {"/dev/null", NotAFileMessage("/dev/null")},
        {missing, std::nullopt},  // the download reports it before it sends anything
    };
    for (const auto& c : cases) EXPECT_EQ(ImageRefusal(c.path), c.refusal) << c.path;

    // The first ticked file that does not fit.
    EXPECT_EQ(CheckImageSizes(true, fits, true, one), std::nullopt);
    // Both files are unfit here, and the message names the firmware because it is tested before
    // the loader.
    EXPECT_EQ(CheckImageSizes(true, large, true, empty), TooLargeMessage(large));
    EXPECT_EQ(CheckImageSizes(true, fits, true, empty), EmptyImageMessage(empty));
    EXPECT_EQ(CheckImageSizes(false, large, false, empty), std::nullopt);  // not ticked

    EXPECT_EQ(TooLargeMessage("/fw/a.bin"),
              "The file '/fw/a.bin' is too large for the camera (16 MiB or more).\n\n"
              "Choose a firmware image smaller than 16 MiB.");
    EXPECT_EQ(EmptyImageMessage("/fw/a.bin"),
              "The file '/fw/a.bin' is empty.\n\nChoose the firmware image to write to the "
              "camera.");
    std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace kes
