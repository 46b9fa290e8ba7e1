/*
 * Feeds byte strings to a ReplyParser through its DVR and direct entries and checks what it leaves
 * in the SessionState it was built on. Parser and test share that state: the mode flags for
 * reading a version, model or info, for downloading and for searching are set before the bytes
 * arrive, because they decide how the same bytes are taken, and results are read back from its
 * fields. Each table row gets a fresh state and parser, so no buffer or flag carries over. The
 * buffer test instead keeps one parser through several modes.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/ReplyParser.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

// Copies the characters without a closing zero, so B("1.2.31.0.4B") is eleven bytes. A zero inside
// a literal would end the string_view there, which is why rows that need a 0x00 join it in with
// Cat.
Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

enum class Entry { kDvr, kDirect };

// Hands the bytes over in one piece and passes the parser's own return value on. For a version,
// true means this delivery completed the text; the download rows expect false even when an
// acknowledgement was counted.
bool Deliver(ReplyParser& parser, Entry entry, const Bytes& bytes) {
    return entry == Entry::kDvr
               ? parser.OnDvrData(bytes.data(), static_cast<uint32_t>(bytes.size()))
               : parser.OnDirectData(bytes.data(), bytes.size());
}

// Stands between the two halves of a shown version. Form A gives the first half five characters,
// "1.2.31.0.4B" becoming "1.2.3" and "1.0.4B"; form B gives it six, "1.02.31.0.4" becoming
// "1.02.3" and "1.0.4".
const std::string kLabel = " ,   Loader - v";

struct VersionCase {
    const char* name;
    Entry entry;
    std::vector<Bytes> deliveries;  // all but the last leave the text incomplete
    uint8_t typeBefore;
    std::string text;
    uint8_t type;
    std::string stale = {};  // left in the DVR buffer by an earlier text
    int prefixed = -1;       // -1: not examined
};

TEST(ReplyParserVersion, AssemblesTheVersionText) {
    const VersionCase cases[] = {
        {"form A", Entry::kDvr, {B("1.2.31.0.4B")}, 0, "Main - v1.2.3" + kLabel + "1.0.4B", 1},
        {"form A split 5 + 6",
         Entry::kDvr,
         {B("1.2.3"), B("1.0.4D")},
         0,
         "Main - v1.2.3" + kLabel + "1.0.4D",
         3},
        // Nine bytes were once enough to read positions 0 to 10, which then showed what the
        // earlier text left in the buffer.
        {"form A waits for its eleven bytes",
         Entry::kDvr,
         {B("1.2.31.0."), B("4B")},
         0,
         "Main - v1.2.3" + kLabel + "1.0.4B",
         1,
         "ZZZZZZZZZZZZ"},
        {"bytes beyond the text are dropped",
         Entry::kDvr,
         {B("1.2.31.0.4BM")},
         0,
         "Main - v1.2.3" + kLabel + "1.0.4B",
         1},
        {"form B, position 9 a digit",
         Entry::kDvr,
         {B("1.02.31.0.4")},
         2,
         "Main - v1.02.3" + kLabel + "1.0.4",
         2},
        {"form B, position 9 is '9'",
         Entry::kDvr,
         {B("1.02.31.09M")},
         0,
         "Main - v1.02.3" + kLabel + "1.09M",
         2},
        {"form B, position 9 above '9'",
         Entry::kDvr,
         {B("1.02.31.0MX")},
         0,
         "Main - v1.02.3" + kLabel + "1.0M",
         2},
        {"prefixed",
         Entry::kDvr,
         {Cat({{0x0F, 0x0F}, B("3456789M")})},
         0,
         "Main - v\x0F\x0F"
         "34.56" +
             kLabel + "789M",
         2,
         {},
         1},
        {"no letter keeps the type",
         Entry::kDvr,
         {B("1.2.31.0.42")},
         3,
         "Main - v1.2.3" + kLabel + "1.0.42",
         3},
        // Bytes behind a text's type letter are no part of it (they once changed the type).
        {"direct, bytes behind the text",
         Entry::kDirect,
         {B("1.2.31.0.4B77")},
         0,
         "Main - v1.2.3" + kLabel + "1.0.4B",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionState s;
        // Only the bytes are planted; m_ReplyLen stays as it was, so they do not count as
        // received. After a first delivery of nine bytes, positions 9 and 10 still hold 'Z', which
        // would show up in a text read too early.
        std::copy(c.stale.begin(), c.stale.end(), s.m_ReplyBuf.begin());
        s.m_CameraType = c.typeBefore;
        s.m_ReadingVersion = 1;
        // 7 is a mark that differs from the 1 expected of a prefixed text, so a field left alone
        // can be told from one that was written.
        s.m_PrefixedVersion = 7;
        ReplyParser parser(s);
        // Comparing i + 1 keeps the last delivery out of the loop without a subtraction that would
        // wrap on an empty list. A row with one delivery skips the loop.
        for (size_t i = 0; i + 1 < c.deliveries.size(); ++i) {
            EXPECT_FALSE(Deliver(parser, c.entry, c.deliveries[i]));
            EXPECT_EQ(s.m_StatusText, "");  // nothing shown of a text not yet whole
            EXPECT_EQ(s.m_ReadingVersion, 1);
        }
        EXPECT_TRUE(Deliver(parser, c.entry, c.deliveries.back()));
        EXPECT_EQ(s.m_StatusText, c.text);
        EXPECT_EQ(s.m_CameraType, c.type);
        EXPECT_EQ(s.m_ReadingVersion, 0);
        // The whole buffer is given up with the text, bytes behind it included. Otherwise the M
        // after "1.2.31.0.4B" would stand in front of the next reply.
        EXPECT_EQ(s.m_ReplyLen, 0u);
        const int prefixed = c.entry == Entry::kDirect ? 7 : c.prefixed;  // direct: untouched
        if (prefixed >= 0) {
            EXPECT_EQ(s.m_PrefixedVersion, prefixed);
        }
    }
}

// Bytes that make no whole text are never read as one, however the parser would have laid
// them out: the reading stays open, and at the end of its wait they are unreadable.
TEST(ReplyParserVersion, ReadsNoTextThatIsNoWholeForm) {
    const struct {
        const char* name;
        Entry entry;
        Bytes bytes;
    } cases[] = {
        {"form N with letters at 4 and 5", Entry::kDvr, B("1234SD7890")},
        {"0F at position 0 only", Entry::kDvr, Cat({{0x0F}, B("23456789M")})},
        {"00 and FF inside", Entry::kDvr, Cat({B("1.2.3"), {0xFF}, B("1.0"), {0x00}, B("S")})},
        {"two letters", Entry::kDvr, B("B.2.3S1.0.4")},
        {"a byte above 0x7F", Entry::kDvr, Cat({B("1.2.31.0.4"), {0xE9}})},
        {"direct, form A of six bytes", Entry::kDirect, B("1.2.3D")},
        {"direct, shorter than 5 bytes", Entry::kDirect, B("1234")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionState s;
        // Type 2 is set first so that a letter wrongly taken from these bytes shows: the D of
        // "1.2.3D" would turn it into 3.
        s.m_CameraType = 2;
        s.m_ReadingVersion = 1;
        ReplyParser parser(s);
        EXPECT_FALSE(Deliver(parser, c.entry, c.bytes));
        EXPECT_EQ(s.m_ReadingVersion, 1);
        // The parser does not give up by itself here; the flag is still 1 until this call ends the
        // reading. The verdict hands back the bytes as heard, 0x00 and 0xFF among them, and
        // neither the shown text nor the type has moved.
        const VersionVerdict verdict = parser.EndVersionWait();
        EXPECT_EQ(verdict.reading, VersionReading::kUnreadable);
        EXPECT_EQ(verdict.heard, c.bytes);
        EXPECT_EQ(s.m_ReadingVersion, 0);
        EXPECT_EQ(s.m_StatusText, "");
        EXPECT_EQ(s.m_CameraType, 2);
    }
}

struct ModelCase {
    Entry entry;
    uint8_t type;
    Bytes reply;
    uint8_t variant;
    std::string text;
};

// A reply is 0xFF, camera ID, code and the low byte of ID plus code: 0x01 + 0x03 = 0x04. A variant
// of 255 means that nothing was stored, as after a bad checksum or a code above 9. A code that has
// no name for the current type is stored all the same, while the text stays "old". The last row
// starts with a stray 0x00 that has to be skipped to find the reply.
TEST(ReplyParserModel, TakesTheModelReply) {
    const ModelCase cases[] = {
        {Entry::kDirect, 2, {0xFF, 0x01, 0x03, 0x04}, 3, "D-AF-IR-25Hz"},
        {Entry::kDirect, 2, {0xFF, 0x01, 0x03, 0x05}, 255, "old"},  // bad checksum
        {Entry::kDirect, 3, {0xFF, 0x01, 0x08, 0x09}, 8, "old"},    // type 3 has no code 8
        {Entry::kDirect, 2, {0xFF, 0x01, 0x0C, 0x0D}, 255, "old"},  // code above 9
        {Entry::kDirect, 0, {0xFF, 0x01, 0x01, 0x02}, 1, "old"},    // no type learned
        {Entry::kDvr, 1, {0xFF, 0x01, 0x00, 0x01}, 0, "BOX-30Hz"},
        {Entry::kDvr, 4, {0x00, 0xFF, 0x01, 0x09, 0x0A}, 9, "BM-25Hz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.reply));
        SessionState s;
        s.m_CameraType = c.type;
        s.m_ModelText = "old";
        s.m_ReadingModel = 1;
        ReplyParser parser(s);
        // True also for replies that are turned down: any of these deliveries ends the reading,
        // and the flag below goes back to 0.
        EXPECT_TRUE(Deliver(parser, c.entry, c.reply));
        EXPECT_EQ(s.m_ModelVariant, c.variant);
        EXPECT_EQ(s.m_ModelText, c.text);
        EXPECT_EQ(s.m_ReadingModel, 0);
    }
}

struct InfoCase {
    Bytes replies;
    uint8_t toggleBefore;
    uint8_t blocked;
    std::string text;
    uint8_t toggleAfter;
};

// The first reply is written as a plain number with a dot, the second as its two half bytes: 12
// and then 0x34 give "12.3.4", and 0xAB gives "10.11". The toggle tells which half is due, so it
// stays 1 when only the first came. For 255 the checksum wraps: 0x01 + 0xFF leaves 0x00.
TEST(ReplyParserInfo, WritesTheInfoText) {
    const InfoCase cases[] = {
        {{0xFF, 0x01, 12, 13, 0xFF, 0x01, 0x34, 0x35}, 0, 0, "12.3.4", 0},
        {{0xFF, 0x01, 150, 151, 0xFF, 0x01, 0xAB, 0xAC}, 0, 0, "150.10.11", 0},
        {{0xFF, 0x01, 100, 101, 0xFF, 0x01, 0x00, 0x01}, 0, 0, "100.0.0", 0},
        {{0xFF, 0x01, 255, 0x00}, 0, 0, "255.", 1},
        {{0xFF, 0x01, 0xAB, 0xAC}, 1, 0, "10.11", 0},                // a lost first reply
        {{0xFF, 0x01, 0x05, 0x07}, 0, 0, "", 0},                     // bad checksum
        {{0xFF, 0x01, 12, 13}, 0, 1, "", 0},                         // after a refusal
        {{0xFF, 0x02, 12, 14, 0xFF, 0x01, 12, 13}, 0, 0, "12.", 1},  // another camera first
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        SessionState s;
        s.m_ReadingInfo = 1;
        s.m_InfoToggle = c.toggleBefore;
        s.m_AckBlocked = c.blocked;
        // A count that is not zero, so that an info reply wrongly taken for an acknowledgement,
        // which adds 0x10, would be seen.
        s.m_AckState = 0x20;
        ReplyParser parser(s);
        EXPECT_TRUE(parser.OnDirectData(c.replies.data(), c.replies.size()));
        EXPECT_EQ(s.m_InfoText, c.text);
        EXPECT_EQ(s.m_InfoToggle, c.toggleAfter);
        EXPECT_EQ(s.m_ReadingInfo, 0);
        EXPECT_EQ(s.m_AckState, 0x20);
    }
}

struct AckCase {
    const char* name;
    Entry entry;
    std::vector<Bytes> deliveries;
    uint8_t ackAfter;
    uint8_t blockedAfter;
    uint8_t readingVersion = 0;
};

// Each good acknowledgement adds 0x10 to the count: from 0x20, one gives 0x30 and two give 0x40. A
// 'D' (0x44, checksum 0x45) sets the block, and the acknowledgement after it no longer counts.
TEST(ReplyParserDownload, CountsAcknowledgements) {
    const AckCase cases[] = {
        {"one reply", Entry::kDvr, {{0xFF, 0x01, 0x06, 0x07}}, 0x30, 0},
        {"two in one delivery",
         Entry::kDvr,
         {{0xFF, 0x01, 0x06, 0x07, 0xFF, 0x01, 0x06, 0x07}},
         0x40,
         0},
        {"split across deliveries", Entry::kDvr, {{0xFF, 0x01}, {0x06, 0x07}}, 0x30, 0},
        {"split on the direct entry", Entry::kDirect, {{0xFF}, {0x01, 0x06}, {0x07}}, 0x30, 0},
        {"bad checksum", Entry::kDvr, {{0xFF, 0x01, 0x06, 0x08}}, 0x20, 0},
        {"'D' blocks", Entry::kDvr, {{0xFF, 0x01, 0x44, 0x45}, {0xFF, 0x01, 0x06, 0x07}}, 0x20, 1},
        // A reply from another camera is no answer of ours: it must not move the count that
        // the download waits on.
        {"foreign reply", Entry::kDvr, {{0xFF, 0x02, 0x06, 0x08}}, 0x20, 0},
        {"foreign, then ours",
         Entry::kDvr,
         {{0xFF, 0x02, 0x06, 0x08}, {0xFF, 0x01, 0x06, 0x07}},
         0x30,
         0},
        {"held back by a version text", Entry::kDvr, {{0xFF, 0x01, 0x06, 0x07}}, 0x20, 0, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionState s;
        s.m_Downloading = 1;
        s.m_AckState = 0x20;
        s.m_ReadingVersion = c.readingVersion;
        ReplyParser parser(s);
        for (const auto& d : c.deliveries) EXPECT_FALSE(Deliver(parser, c.entry, d));
        EXPECT_EQ(s.m_AckState, c.ackAfter);
        EXPECT_EQ(s.m_AckBlocked, c.blockedAfter);
        // Bad and foreign replies are used up as well, leaving an empty buffer. Only while a
        // version is being read do the four bytes stay, since they may yet belong to its text.
        EXPECT_EQ(s.m_ReplyLen, c.readingVersion ? 4u : 0u);
    }
}

struct WatchCase {
    const char* name;
    Entry entry;
    Bytes bytes;
    uint8_t readingModel;
    uint8_t downloadingAfter;
    uint8_t stateAfter;
};

TEST(ReplyParserSearchWatch, ClearsTheModesAfterItsText) {
    const WatchCase cases[] = {
        {"the whole text", Entry::kDirect, B("x1.abcdefZ"), 0, 0, 0},
        {"part of it", Entry::kDirect, B("1.abc"), 0, 1, 0},
        // The counter left above 3 makes the model pass clear every mode.
        {"part of it, then the model pass", Entry::kDirect, B("1.ab"), 1, 0, 0},
        {"not on the DVR entry", Entry::kDvr, B("x1.abcdefZ"), 0, 1, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionState s;
        s.m_Searching = 1;
        s.m_Downloading = 1;
        s.m_ReadingModel = c.readingModel;
        ReplyParser parser(s);
        // The return value is left out on purpose of the comparison; what matters is which modes
        // survive the delivery.
        Deliver(parser, c.entry, c.bytes);
        EXPECT_EQ(s.m_Downloading, c.downloadingAfter);
        EXPECT_EQ(s.m_ReplyState, c.stateAfter);
        EXPECT_EQ(s.m_ReadingModel, 0);
    }
}

TEST(ReplyParserBuffer, StaysWithinItsBytes) {
    SessionState s;
    ReplyParser parser(s);
    // Idle bytes pile up until a delivery no longer fits; then they are dropped, not the
    // version text that follows.
    const Bytes idle(1000, 0x55);
    parser.OnDvrData(idle.data(), static_cast<uint32_t>(idle.size()));
    EXPECT_EQ(s.m_ReplyLen, 1000u);
    s.m_ReadingVersion = 1;
    // Eleven bytes of text and thirty of filler, 41 in all, come on top of the 1000 already held.
    const Bytes text = Cat({B("1.2.31.0.4B"), Bytes(30, 0x55)});
    EXPECT_TRUE(parser.OnDvrData(text.data(), static_cast<uint32_t>(text.size())));
    EXPECT_EQ(s.m_StatusText, "Main - v1.2.3" + kLabel + "1.0.4B");

    // A delivery larger than the buffer: its acknowledgement at the end is still counted.
    Bytes big(5000, 0x00);
    const Bytes ack = {0xFF, 0x01, 0x06, 0x07};
    // The acknowledgement takes the last four of 5000 bytes, so keeping only the front of an
    // oversized delivery would lose it.
    std::copy(ack.begin(), ack.end(), big.end() - 4);
    // Fills the buffer again, so the big delivery does not meet an empty one. The version reading
    // has ended by now; were it still open, the acknowledgement would be held back.
    parser.OnDvrData(idle.data(), static_cast<uint32_t>(idle.size()));
    s.m_Downloading = 1;
    parser.OnDvrData(big.data(), static_cast<uint32_t>(big.size()));
    EXPECT_EQ(s.m_AckState, 0x10);
    EXPECT_LE(s.m_ReplyLen, s.m_ReplyBuf.size());
}

}  // namespace
}  // namespace kes
