/*
 * Checks the UTC text form of millisecond times in both directions, and the numbering of the
 * schema migrations for each SQL dialect. The time cases are a table that one parameterized test
 * runs through.
 */
#include <gtest/gtest.h>

#include "record/Schema.h"

namespace kes::record {
namespace {

struct TimeCase {
    int64_t ms;
    const char* text;
};

class UtcTextTest : public ::testing::TestWithParam<TimeCase> {};

TEST_P(UtcTextTest, WritesAndReadsBack) {
    EXPECT_EQ(UtcText(GetParam().ms), GetParam().text);
    EXPECT_EQ(ParseUtcMs(GetParam().text), GetParam().ms);
}

// The rows cover the epoch itself, a leap day in a century year, an ordinary time, and one
// millisecond before the epoch, which must borrow from the previous day and year.
INSTANTIATE_TEST_SUITE_P(Times, UtcTextTest,
                         ::testing::Values(TimeCase{0, "1970-01-01T00:00:00.000Z"},
                                           TimeCase{951782400123, "2000-02-29T00:00:00.123Z"},
                                           TimeCase{1797598055120, "2026-12-18T12:47:35.120Z"},
                                           TimeCase{-1, "1969-12-31T23:59:59.999Z"}));

TEST(UtcTextTest, RefusesWhatIsNotOurs) {
    for (const char* text : {"", "2026-12-18 12:47:35", "2026-12-18T12:47:35.120+01:00",
                             "2026-13-18T12:47:35.120Z", "2026-12-18T12:47:35.120Zx"})
        EXPECT_EQ(ParseUtcMs(text), -1) << text;
}

TEST(SchemaTest, MigrationsRiseByOneToTheCurrentVersion) {
    for (const Dialect d : {Dialect::kSqlite, Dialect::kPostgres}) {
        const auto all = Migrations(d);
        ASSERT_EQ(all.size(), static_cast<size_t>(kSchemaVersion));
        // Index i holds version i + 1, so element 0 is the whole of version 1.
        for (size_t i = 0; i < all.size(); ++i) EXPECT_EQ(all[i].version, static_cast<int>(i) + 1);
    }
    // The dialects differ only in how a table's key is made.
    EXPECT_NE(Migrations(Dialect::kPostgres)[0].statements[1].find("IDENTITY"), std::string::npos);
}

}  // namespace
}  // namespace kes::record
