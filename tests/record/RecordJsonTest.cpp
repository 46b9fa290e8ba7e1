#include <gtest/gtest.h>

#include "record/RecordJson.h"

namespace kes::record {
namespace {

UpgradeRow Row() {
    UpgradeRow u;
    u.place = {"SHA256:north", "north gate", "COM2", 0, 3};
    u.imageName = "R2460B_V02.bin";
    u.imageSha256 = std::string(64, 'a');
    u.imageSize = 2048;
    u.revision = "2";
    u.who = "admin";
    u.via = kViaConsole;
    u.startMs = 1797598055120;
    u.block = 1;
    u.blocks = 2;
    u.state = kUpgradeCutShort;
    u.ok = false;
    u.outcome = "cut short at block 1 of 2";
    return u;
}

TEST(RecordJsonTest, UpgradesAndQueriesReadBackAsWritten) {
    std::vector<UpgradeRow> rows;
    ASSERT_TRUE(ParseUpgradesJson(UpgradesJson({Row()}), &rows));
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].place.dvrName, "north gate");
    EXPECT_EQ(rows[0].startMs, 1797598055120);
    EXPECT_EQ(rows[0].endMs, 0);
    EXPECT_EQ(rows[0].ok, false);
    EXPECT_FALSE(rows[0].exitCode);
    EXPECT_EQ(rows[0].outcome, "cut short at block 1 of 2");

    RecordQuery q;
    q.what = "upgrades";
    q.upgrades = {"north gate", "COM2", 3, 5};
    RecordQuery back;
    ASSERT_TRUE(ParseQueryJson(QueryJson(q), &back));
    EXPECT_EQ(back.upgrades.dvr, "north gate");
    EXPECT_EQ(back.upgrades.rs485Id, 3);
    EXPECT_EQ(back.upgrades.limit, 5u);
}

// A peer's text of another shape is refused as a whole, nothing half taken.
TEST(RecordJsonTest, ATextOfAnotherShapeIsRefusedWhole) {
    const std::string good = UpgradesJson({Row(), Row()});
    const auto with = [&](const std::string& from, const std::string& to) {
        std::string text = good;
        text.replace(text.rfind(from), from.size(), to);
        return text;
    };
    for (const std::string& text :
         {std::string("[]"), std::string("{\"upgrades\": {}}"),
          with("\"size\":2048", "\"size\":-1"), with("\"channel\":0", "\"channel\":17"),
          with("\"id\":3", "\"id\":\"3\""), with("\"loader\":false", "\"loader\":0"),
          with("\"started\":\"", "\"started\":\"x"), with("\"ok\":false", "\"ok\":\"no\""),
          good.substr(0, good.size() - 2)}) {
        std::vector<UpgradeRow> rows;
        EXPECT_FALSE(ParseUpgradesJson(text, &rows)) << text;
        EXPECT_TRUE(rows.empty());
    }
    RecordQuery q;
    for (const char* text :
         {R"({"what":"drop","versionNot":"","dvr":"","port":"","id":0,"limit":0})",
          R"({"what":"cameras","versionNot":"","dvr":"","port":"","id":256,"limit":0})",
          R"({"what":"cameras"})"})
        EXPECT_FALSE(ParseQueryJson(text, &q)) << text;
    EXPECT_EQ(RecordErrorText(R"({"error":"no record"})"), "no record");
    EXPECT_EQ(RecordErrorText(good), "");
}

}  // namespace
}  // namespace kes::record
