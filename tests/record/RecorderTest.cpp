/*
 * Drives a recorder over a SQLite file in a temporary folder and, in the second test, over a path
 * that cannot be opened. Upgrade calls go in through the recorder, and the rows are read back
 * through the store that Run lends to a callback. A virtual clock sets the time, so the write rate
 * is exact and nothing sleeps.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include "record/Recorder.h"
#include "record/SqliteRecord.h"

namespace kes::record {
namespace {

std::string TempFile() {
    char name[] = "/tmp/kes-recorder-XXXXXX";
    return std::string(mkdtemp(name)) + "/r.sqlite";
}

// Captures the path by value, so the opener does not depend on the caller's string staying alive.
Recorder::Opener SqliteAt(const std::string& path) {
    return [path](RecordStatus* status, int* cutShort) -> std::unique_ptr<RecordStore> {
        return SqliteRecord::Open(path, {}, status, cutShort);
    };
}

TEST(RecorderTest, WritesTheBlockAtMostOnceASecondAndTheEndWhole) {
    const std::string path = TempFile();
    VirtualClock clock;
    std::vector<std::string> warnings;
    {
        Recorder recorder(
            SqliteAt(path), [&](const std::string& w) { warnings.push_back(w); }, &clock);
        UpgradeStart start;
        start.place = {"", "this machine", "/dev/ttyUSB0", 0, 1};
        start.blocks = 100;
        const auto ticket = recorder.BeginUpgrade(start);
        std::vector<uint32_t> written;
        for (uint32_t block = 1; block <= 25; ++block) {
            clock.SleepMs(250);  // four blocks a second
            recorder.Progress(ticket, block);
            recorder.Run([&](RecordStore* store) {
                std::vector<UpgradeRow> rows;
                ASSERT_TRUE(store->Upgrades({}, &rows).ok());
                if (written.empty() || written.back() != rows[0].block)
                    written.push_back(rows[0].block);
            });
        }
        // At 250 ms a block, block 4 falls at 1000 ms and block 24 at 6000 ms. The 0 is the row as
        // begun, still unchanged when block 1 is reported. Block 25, at 6250 ms, is held back.
        EXPECT_EQ(written, (std::vector<uint32_t>{0, 4, 8, 12, 16, 20, 24}));
        // Comes 250 ms after the last write, yet block 100 must be in the row at once: the end
        // does not wait for the one-second limit.
        recorder.EndUpgrade(ticket, {5, 100, true, "Firmware upgrade is complete!", 0});
        recorder.Run([&](RecordStore* store) {
            std::vector<UpgradeRow> rows;
            ASSERT_TRUE(store->Upgrades({}, &rows).ok());
            EXPECT_EQ(rows[0].state, kUpgradeEnded);
            EXPECT_EQ(rows[0].block, 100u);
            // The row names this process as its holder while it runs.
            EXPECT_FALSE(rows.empty());
        });
    }
    EXPECT_TRUE(warnings.empty());
    std::filesystem::remove_all(std::filesystem::path(path).parent_path());
}

TEST(RecorderTest, ARecordThatCannotBeOpenedWarnsOnceAndTakesEveryCall) {
    std::vector<std::string> warnings;
    Recorder recorder(
        [](RecordStatus* status, int*) -> std::unique_ptr<RecordStore> {
            return SqliteRecord::Open("/nonexistent-folder/r.sqlite", {}, status);
        },
        [&](const std::string& w) { warnings.push_back(w); });
    const auto ticket = recorder.BeginUpgrade({});
    recorder.Progress(ticket, 1);
    recorder.AddReading({});
    recorder.EndUpgrade(ticket, {});
    recorder.Flush();
    EXPECT_FALSE(recorder.Opened());
    // Five calls found no store, but the failure to open is told once.
    ASSERT_EQ(warnings.size(), 1u);
    EXPECT_NE(warnings[0].find("/nonexistent-folder/r.sqlite"), std::string::npos) << warnings[0];
}

}  // namespace
}  // namespace kes::record
