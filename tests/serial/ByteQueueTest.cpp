/*
 * Tests the byte ring at the edges of its index range. Indices are set directly, so a wrap or a
 * full ring is reached without first moving thousands of bytes through it. One test checks the
 * counts, the other the order of the bytes.
 */
#include <gtest/gtest.h>

#include "serial/ByteQueue.h"

namespace kes {
namespace {

// Indices set, then bytes put and taken: the count at each end and where the indices land.
struct RingCase {
    const char* name;
    int32_t write, read;  // indices to start from
    int puts;             // Put calls
    int32_t countAfterPuts;
    int gets;  // Get calls
    int32_t countAfterGets;
};

TEST(ByteQueue, CountsAcrossTheWrap) {
    // Indices run from 0 to 8191, and the count is write minus read, plus 8192 when negative: 3 -
    // 8190 + 8192 = 5. Equal indices mean empty, so one slot stays free and the ring is full at
    // 8191.
    const RingCase cases[] = {
        {"new ring", 0, 0, 0, 0, 0, 0},
        {"write ahead of read", 100, 40, 0, 60, 0, 60},
        {"write wrapped below read", 3, 8190, 0, 5, 5, 0},
        {"puts wrap the write index", 8190, 8190, 4, 4, 4, 0},
        {"full at 8191, one more is refused", 0, 0, 8192, 8191, 0, 8191},
        {"full across the wrap", 5, 6, 1, 8191, 8191, 0},
        {"get on empty takes nothing", 7, 7, 0, 0, 3, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CByteQueue q;
        q.SetIndicesForTest(c.write, c.read);
        int stored = 0;
        for (int i = 0; i < c.puts; ++i) stored += q.Put(static_cast<uint8_t>(i)) ? 1 : 0;
        EXPECT_EQ(q.GetCount(), c.countAfterPuts);
        EXPECT_LE(stored, CByteQueue::kCapacity);
        for (int i = 0; i < c.gets; ++i) q.Get();
        EXPECT_EQ(q.GetCount(), c.countAfterGets);
    }
}

TEST(ByteQueue, KeepsOrderAcrossTheWrap) {
    CByteQueue q;
    // Four puts from here carry the write index past 8191 and round to 2.
    q.SetIndicesForTest(8190, 8190);
    for (uint8_t b : {0x11, 0x22, 0x33, 0x44}) ASSERT_TRUE(q.Put(b));
    for (uint8_t b : {0x11, 0x22, 0x33, 0x44}) EXPECT_EQ(q.Get(), b);
    EXPECT_EQ(q.GetCount(), 0);
}

}  // namespace
}  // namespace kes
