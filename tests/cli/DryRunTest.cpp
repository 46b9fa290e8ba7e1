// The dry run against strict simulated cameras: a row per camera type and file role, as
// kestrune-cli runs it with --type (its exit code, what the camera took, the expected time
// against the simulated one), and the refusals a camera of narrower limits gives.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "camera/FirmwareCheck.h"
#include "cli/DryRun.h"
#include "cli/UpgradeCommand.h"

namespace kes::cli {
namespace {

// Each test gets a folder of its own, made in the constructor and removed with its contents in the
// destructor, so images of the same name in different tests never meet.
class DryRun : public ::testing::Test {
  protected:
    DryRun() {
        std::random_device random;
        // create_directory returns false when the folder is already there, so a name that is taken
        // leaves dir_ empty and the loop draws another number. A non-empty dir_ ends the loop.
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto folder =
                std::filesystem::temp_directory_path() / ("kes-dryrun-" + std::to_string(random()));
            if (std::filesystem::create_directory(folder)) dir_ = folder;
        }
        // ASSERT_* macros return from the function they stand in, which a constructor does not
        // allow, hence the non-fatal failure.
        if (dir_.empty()) ADD_FAILURE() << "no temporary folder";
    }
    ~DryRun() override { std::filesystem::remove_all(dir_); }

    // An image of `size` bytes named `name` in the test's folder; its path ("" for no name).
    std::string Image(const char* name, size_t size = 12 * 1024) {
        // A row says "no file" with an empty name, and the empty path returned here leaves that
        // option unset.
        if (!name || !*name) return {};
        std::vector<char> bytes(size);
        // The seed is the size, so a size gives the same bytes in every run and a failure can be
        // repeated. The 12288-byte firmware and the 3000-byte loader come from different seeds.
        std::mt19937 generator(static_cast<uint32_t>(size));
        for (auto& b : bytes) b = static_cast<char>(generator() & 0xFF);
        const std::string path = (dir_ / name).string();
        // Binary mode keeps newline bytes in the random data as they are on every platform. The
        // temporary stream closes at the end of the statement, so the whole file is on disk before
        // its path is returned.
        std::ofstream(path, std::ios::binary)
            .write(bytes.data(), static_cast<std::streamsize>(size));
        return path;
    }

    std::filesystem::path dir_;
};

// Each row that succeeds goes through twice: first as the whole command with RunSimulated, for
// exit codes, result text and times, then as a bare download with RunDryDownload, whose result
// gives the addresses, trailers and bytes that the camera took.
TEST_F(DryRun, EveryCameraTypeAndFileRole) {
    const struct Row {
        const char* what;
        const char* type;
        const char* firmware;  // FILE, or "" for none
        const char* loader;    // --loader, or "" for none
        // Moves the start of FILE from 0x4000 to 0x0; the file given with --loader goes to 0x2C000
        // either way.
        bool loaderUpgrade;
        int exitCode;
        // Left empty in rows with a refusal, which the loop leaves before it compares addresses.
        std::vector<uint32_t> addresses;  // of the files the camera took, in order
        // Runs parallel to addresses: one entry for each file, 1 byte for type B and 3 for the
        // other types and for "none".
        std::vector<size_t> trailers;     // their trailer lengths
        // Null means that the row must succeed, and it also decides whether the second pass runs.
        const char* refusal;              // part of the error, for a refusal
    } rows[] = {
        {"B, main image", "B", "R2460B_V02.bin", "", false, 0, {0x4000}, {1}, nullptr},
        {"M (AF), main image", "M", "R2460AF_V2.bin", "", false, 0, {0x4000}, {3}, nullptr},
        {"D, main image", "D", "R2460VD_V2.bin", "", false, 0, {0x4000}, {3}, nullptr},
        {"S (BM), main image", "S", "R2460BM_V2.bin", "", false, 0, {0x4000}, {3}, nullptr},
        {"no letter, main image, blind",
         "none",
         "R2460B_V02.bin",
         "",
         false,
         0,
         {0x4000},
         {3},
         nullptr},
        {"B, loader upgrade", "B", "R2460B_L02.bin", "", true, 0, {0x0}, {1}, nullptr},
        {"M, main image and loader",
         "M",
         "R2460AF_V2.bin",
         "R2460AF_V2.bit",
         false,
         0,
         {0x4000, 0x2C000},
         {3, 3},
         nullptr},
        {"S, loader upgrade and loader",
         "S",
         "R2460BML_2.bin",
         "R2460BM.bit",
         true,
         0,
         {0x0, 0x2C000},
         {3, 3},
         nullptr},
        {"no letter, loader alone (the file check wants a Rev2.0 main image's name)",
         "none",
         "",
         "R2460.bit",
         false,
         3,
         {},
         {},
         "Camera model is Rev 2.0."},
        {"M, a name whose model code the camera refuses",
         "M",
         "R2460AX_V2.bin",
         "",
         false,
         7,
         {},
         {},
         "model code: FF FF, the camera takes 01 00"},
        {"D, a name whose model code the camera refuses",
         "D",
         "R2460VX_V2.bin",
         "",
         false,
         7,
         {},
         {},
         "model code: FF FF, the camera takes 03 00"},
        {"B, a file for another type (the file check)",
         "B",
         "R2460AF_V2.bin",
         "",
         false,
         3,
         {},
         {},
         "Camera model is R2460B."},
        {"M, loader alone (the file check wants a main image's name)",
         "M",
         "",
         "R2460.bit",
         false,
         3,
         {},
         {},
         "Camera model is R2460AF."},
    };
    for (const auto& r : rows) {
        UpgradeOptions upgrade;
        upgrade.firmware = Image(r.firmware);
        upgrade.loader = Image(r.loader, 3000);
        upgrade.loaderUpgrade = r.loaderUpgrade;
        upgrade.dryRun = true;
        upgrade.simulatedType = r.type;
        // Both calls answer "" when all is well, and the rows to be refused pass them too: their
        // refusal has to come from the run itself. ASSERT stops the test here because the steps
        // below use the images that were loaded.
        ASSERT_EQ(TakeUpgradeFlags({}, false, upgrade), "") << r.what;
        ASSERT_EQ(PrepareImages(upgrade), "") << r.what;
        // Takes what the run prints, so that it stays out of the test's own output; the file
        // vanishes when it is closed, after the run has returned.
        std::FILE* out = std::tmpfile();
        // One ID is asked for, so the report must hold exactly one camera, and its exit code must
        // equal the link's.
        const LinkReport report = RunSimulated(upgrade, {1}, 2, out);
        std::fclose(out);
        EXPECT_EQ(report.exitCode, r.exitCode) << r.what;
        ASSERT_EQ(report.cameras.size(), 1u) << r.what;
        const CameraOutcome& camera = report.cameras[0];
        EXPECT_EQ(camera.exitCode, r.exitCode) << r.what;
        if (r.refusal) {
            EXPECT_NE(camera.message.find(r.refusal), std::string::npos)
                << r.what << ": " << camera.message;
            continue;
        }
        // rfind with position 0 can match only at the start, which makes this a test for the
        // prefix.
        EXPECT_EQ(camera.result.rfind("dry run: Firmware ", 0), 0u) << r.what << camera.result;
        // The expected duration is the simulated camera's measured virtual time, within one
        // pause (a second).
        EXPECT_GE(camera.expectedSeconds, 0) << r.what;
        EXPECT_LE(std::fabs(camera.expectedSeconds - camera.actualSeconds), 1.0)
            << r.what << ": expected " << camera.expectedSeconds << " s, simulated "
            << camera.actualSeconds << " s";
        // What the camera took, looked at again through the engine with the same session.
        SessionState s;
        s.m_Rs485Id = 1;
        // The place in "BMDS" plus one is the session's type number: B gives 0 + 1 = 1 and S gives
        // 3 + 1 = 4. "none" starts with a small n, which is not found, and gives 0.
        const size_t letter = std::string("BMDS").find(r.type[0]);
        s.m_CameraType = letter == std::string::npos ? 0 : static_cast<uint8_t>(letter + 1);
        // The flags follow the paths, which Image left empty for a file the row does not name.
        s.m_UseFirmware = upgrade.firmware.empty() ? 0 : 1;
        s.m_UseLoader = upgrade.loader.empty() ? 0 : 1;
        s.m_LoaderUpgrade = r.loaderUpgrade ? 1 : 0;
        s.m_FirmwarePath = upgrade.firmware;
        s.m_LoaderPath = upgrade.loader;
        FileCheckInput in = FileCheckInputFrom(s);
        // Set by hand, since this pass opens neither a DVR nor a port.
        in.dvrConnected = in.dvrPortOpen = true;
        // The outcome of the check goes into the session, so this has to come before
        // RunDryDownload is given s.
        ApplyFileCheck(s, CheckFirmwareFiles(in));
        DownloadInputs inputs;
        // These are borrowed pointers; upgrade keeps the images and lives until the end of the
        // row, past their last use.
        inputs.firmware = upgrade.firmwareImage.get();
        inputs.loader = upgrade.loaderImage.get();
        const DryRunResult result = RunDryDownload(s, DryRunCamera(1, s.m_CameraType), inputs);
        std::vector<uint32_t> addresses;
        std::vector<size_t> trailers;
        // The images are collected in the order the camera took them, so the vector comparisons
        // below check the order as well as the values.
        for (const auto& image : result.images) {
            EXPECT_TRUE(image.accepted) << r.what;
            addresses.push_back(image.startAddress);
            trailers.push_back(image.trailer.size());
        }
        EXPECT_EQ(addresses, r.addresses) << r.what;
        EXPECT_EQ(trailers, r.trailers) << r.what;
        // FILE goes first and the loader last. In a row with both, front() is the image at 0x4000
        // or 0x0 and back() the one at 0x2C000; with one file they are the same element.
        if (inputs.firmware) {
            EXPECT_EQ(result.images.front().bytes, inputs.firmware->bytes) << r.what;
        }
        if (inputs.loader) {
            EXPECT_EQ(result.images.back().bytes, inputs.loader->bytes) << r.what;
        }
        EXPECT_EQ(DescribeTakenFiles(result).size(), r.addresses.size()) << r.what;
    }
}

// Cameras of narrower limits than the family's: the refusal is told by the step it answered.
TEST_F(DryRun, RefusedByAddressAndBySize) {
    const struct Row {
        const char* what;
        // The image has 12 * 1024 = 12288 bytes, so a limit of 8 * 1024 = 8192 refuses it, while
        // 0xFFFFFF leaves room to spare.
        uint32_t maxLength;
        std::vector<uint32_t> addresses;
        // Makes 0x0 the start address. The first row's camera lists 0x0 and takes the image; the
        // last row's lists only 0x4000 and 0x2C000 and refuses it.
        bool loaderUpgrade;
        const char* refusal;
    } rows[] = {
        {"fits", 0xFFFFFF, {0x4000, 0x0, 0x2C000}, true, nullptr},
        {"larger than the camera takes",
         8 * 1024,
         {0x4000, 0x0, 0x2C000},
         false,
         "length: the camera takes no image of 12288 bytes (at most 8192)"},
        {"a camera without the loader upgrade",
         0xFFFFFF,
         {0x4000, 0x2C000},
         true,
         "start address: the camera refuses 0x0"},
    };
    for (const auto& r : rows) {
        FirmwareImage image;
        ASSERT_EQ(LoadFirmwareImage(Image("R2460AF_L2.bin"), DigestSource{}, &image),
                  ImageLoad::kLoaded);
        SessionState s;
        s.m_Rs485Id = 3;
        // Type 2 is M in the numbering of the test above, and the model code set next starts with
        // the 01 that an M camera takes there.
        s.m_CameraType = 2;
        s.g_ModelCode[0] = 0x01;
        s.m_UseFirmware = 1;
        s.m_LoaderUpgrade = r.loaderUpgrade ? 1 : 0;
        s.m_FirmwarePath = image.path;
        // Starts from the usual camera for this ID and type and changes two limits only, so a
        // refusal can be put down to them.
        camsim::CameraConfig camera = DryRunCamera(3, 2);
        camera.maxImageLength = r.maxLength;
        camera.startAddresses = r.addresses;
        DownloadInputs inputs;
        inputs.firmware = &image;
        const DryRunResult result = RunDryDownload(s, camera, inputs);
        if (!r.refusal) {
            EXPECT_EQ(result.status, kUpgradeCompleteText) << r.what;
            EXPECT_TRUE(result.refusals.empty()) << r.what;
            continue;
        }
        EXPECT_EQ(result.status, kUpgradeFailedText) << r.what;
        ASSERT_FALSE(result.refusals.empty()) << r.what;
        // Only the first refusal is compared, as it belongs to the step that stopped the download.
        EXPECT_NE(result.refusals.front().find(r.refusal), std::string::npos)
            << r.what << ": " << result.refusals.front();
        EXPECT_TRUE(result.images.empty()) << r.what;
    }
}

// Only TakeUpgradeFlags is tried here, so a.bin and b.bit are mere names and the test creates no
// such files.
TEST(DryRunOptions, FitTogetherOrSayWhy) {
    // A SHA-256 digest is 32 bytes, written as 64 hex digits, and 'a' is one of them, so this text
    // is well formed where "abc" is not.
    const std::string digest(64, 'a');
    const struct Row {
        UpgradeFlags flags;
        bool dryRun;
        const char* type;
        // True stands for a run given --dvr or --port. A dry run needs either this or a type:
        // neither is refused, and so are both together.
        bool linkGiven;
        bool loader;
        const char* problem;  // part of it; nullptr when the options fit
    } rows[] = {
        {{"", ""}, true, "B", false, false, nullptr},
        {{"", ""}, true, "", true, false, nullptr},
        {{"", ""}, true, "", false, false, "a dry run needs the camera"},
        {{"", ""}, true, "X", false, false, "is not a camera type"},
        {{"", ""}, false, "B", false, false, "--type goes with --dry-run"},
        {{"", ""}, true, "B", true, false, "with --dvr or --port the type is read"},
        {{digest, ""}, false, "", true, false, nullptr},
        {{"abc", ""}, false, "", true, false, "is not a SHA-256 digest"},
        {{digest, ""}, false, "", true, true, "with FILE and --loader"},
    };
    for (const auto& r : rows) {
        UpgradeOptions upgrade;
        upgrade.firmware = "a.bin";
        // FILE is set in every row, so this makes two files, which the last row's single digest
        // cannot cover.
        if (r.loader) upgrade.loader = "b.bit";
        upgrade.dryRun = r.dryRun;
        upgrade.simulatedType = r.type;
        const std::string problem = TakeUpgradeFlags(r.flags, r.linkGiven, upgrade);
        if (!r.problem) {
            EXPECT_EQ(problem, "");
        } else {
            EXPECT_NE(problem.find(r.problem), std::string::npos) << problem;
        }
    }
}

}  // namespace
}  // namespace kes::cli
