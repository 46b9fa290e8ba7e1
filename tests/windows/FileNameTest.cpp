#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "camera/FirmwareCheck.h"
#include "camera/FirmwareImage.h"
#include "core/Utf8Path.h"

namespace kes {
namespace {

TEST(FileNameOnWindows, EitherSlashEndsTheFolders) {
    const struct {
        const char* path;
        const char* name;
    } cases[] = {
        {"C:\\fw\\R2460AFL0.bin", "R2460AFL0.bin"},
        {"C:/fw/R2460AFL0.bin", "R2460AFL0.bin"},
        {"C:\\fw/sub\\R2460AF00.bin", "R2460AF00.bin"},
        {"R2460AF00.bin", "R2460AF00.bin"},
    };
    for (const auto& c : cases) EXPECT_EQ(FileNameOf(c.path), c.name) << c.path;
    EXPECT_TRUE(HasLoaderMark(FileNameOf("C:/fw/R2460AFL0.bin")));
}

// The window hands over the file dialog's choice as UTF-8: an image in a folder whose name is
// outside the ANSI code page must still be read, not taken for a missing file.
TEST(FileNameOnWindows, ImagesUnderAnyFolderNameAreRead) {
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / L"kes-\u00dcbung-\u03a9-\u6587";
    fs::create_directories(folder);
    const fs::path image = folder / L"R2460AF00.bin";
    {
        FILE* out = _wfopen(image.c_str(), L"wb");
        ASSERT_NE(out, nullptr);
        std::fputs("firmware", out);
        std::fclose(out);
    }
    std::vector<uint8_t> bytes;
    EXPECT_TRUE(ReadImageBytes(Utf8String(image), bytes));
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "firmware");
    fs::remove_all(folder);
}

}  // namespace
}  // namespace kes
