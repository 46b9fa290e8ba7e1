// Profile files on Windows: a second write replaces the file (MoveFileEx, where rename() would
// refuse an existing target), and Windows' own profile functions read what we write and the
// other way round.
#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include "core/ProfileFile.h"
#include "core/Utf8Path.h"

namespace {

// windows.h renames GetPrivateProfileString by macro: our functions are reached from here.
std::string ReadOurs(const std::string& section, const std::string& key, const std::string& file) {
    // The default "-" is a value no test here writes, so a missing entry cannot pass for a written
    // one.
    return kes::GetPrivateProfileString(section, key, "-", file);
}
bool WriteOurs(const std::string& section, const std::string& key, const std::string& value,
               const std::string& file, std::string* problem) {
    // The text is copied out whether or not the write succeeded, so the caller must pass a valid
    // pointer.
    kes::ProfileWriteProblem why;
    const bool ok = kes::WritePrivateProfileString(section, key, value, file, &why);
    *problem = why.text;
    return ok;
}

}  // namespace

#include <windows.h>

namespace {

namespace fs = std::filesystem;

class ProfileOnWindows : public ::testing::Test {
  protected:
    void SetUp() override {
        std::random_device random;
        // create_directory returns false for a folder that already exists, so another random name
        // is tried. Only a folder made here lands in dir_, which matters because TearDown deletes
        // it with all its contents.
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto folder =
                fs::temp_directory_path() / ("kes-profile-" + std::to_string(random()));
            if (fs::create_directory(folder)) dir_ = folder;
        }
        ASSERT_FALSE(dir_.empty());
        file_ = (dir_ / "Fw_Path.ini").string();
    }
    void TearDown() override { fs::remove_all(dir_); }

    fs::path dir_;
    std::string file_;
};

TEST_F(ProfileOnWindows, SecondWriteReplacesTheFileAndLeavesNothingBeside) {
    std::string problem;
    ASSERT_TRUE(WriteOurs("Path", "Firmware", "C:\\fw\\one.bin", file_, &problem)) << problem;
    ASSERT_TRUE(WriteOurs("Path", "Firmware", "C:\\fw\\two.bin", file_, &problem)) << problem;
    // The third write adds a key to the same section: it must keep the Firmware entry that the
    // second write replaced.
    ASSERT_TRUE(WriteOurs("Path", "Loader", "C:\\fw\\ld.bit", file_, &problem)) << problem;
    EXPECT_EQ(ReadOurs("Path", "Firmware", file_), "C:\\fw\\two.bin");
    // Section and key are asked for in another case than they were written in, so the lookup has
    // to ignore case.
    EXPECT_EQ(ReadOurs("path", "LOADER", file_), "C:\\fw\\ld.bit");
    size_t entries = 0;
    // Only Fw_Path.ini may be there after three writes; a leftover temporary file would make the
    // count 2.
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir_)) ++entries;
    EXPECT_EQ(entries, 1u);
}

TEST_F(ProfileOnWindows, WindowsReadsOursAndWeReadWindows) {
    std::string problem;
    ASSERT_TRUE(WriteOurs("Path", "Firmware", "C:\\fw\\cam.bin", file_, &problem)) << problem;
    // The full path is needed: Windows' profile functions look for a bare file name in the Windows
    // directory.
    const std::wstring wide = dir_.wstring() + L"\\Fw_Path.ini";
    wchar_t buffer[260] = {};
    // The size counts wide characters, not bytes, so it is the array's 260.
    GetPrivateProfileStringW(L"Path", L"Firmware", L"", buffer, 260, wide.c_str());
    EXPECT_STREQ(buffer, L"C:\\fw\\cam.bin");

    // Now Windows edits the file our code wrote; our reader must find the new key and still the
    // old one.
    ASSERT_TRUE(WritePrivateProfileStringW(L"Path", L"Loader", L"D:\\ld.bit", wide.c_str()));
    EXPECT_EQ(ReadOurs("Path", "Loader", file_), "D:\\ld.bit");
    EXPECT_EQ(ReadOurs("Path", "Firmware", file_), "C:\\fw\\cam.bin");
}

TEST_F(ProfileOnWindows, AFolderNameOutsideTheCodePageKeepsOneFile) {
    // Paths are UTF-8 inside: what we write there, we and Windows find again under that name.
    const fs::path folder = dir_ / L"\u00dcbung \u03a9 \u6587";
    fs::create_directory(folder);
    const fs::path wide = folder / L"Fw_Path.ini";
    // string() would go through the ANSI code page, which need not hold all these characters.
    const std::string file = kes::Utf8String(wide);
    std::string problem;
    ASSERT_TRUE(WriteOurs("Path", "Firmware", "C:\\fw\\cam.bin", file, &problem)) << problem;
    EXPECT_EQ(ReadOurs("Path", "Firmware", file), "C:\\fw\\cam.bin");
    wchar_t buffer[260] = {};
    // Windows gets the wide path, so it finds the value only if our writer turned the UTF-8 name
    // into that same path.
    GetPrivateProfileStringW(L"Path", L"Firmware", L"", buffer, 260, wide.c_str());
    EXPECT_STREQ(buffer, L"C:\\fw\\cam.bin");
}

}  // namespace
