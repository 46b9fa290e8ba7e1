#include <gtest/gtest.h>

#include <string>

#include "camera/FirmwareCheck.h"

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

}  // namespace
}  // namespace kes
