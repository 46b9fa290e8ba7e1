// The guard in front of the reply parser, seen through the parser's entries: line noise before
// an answer never becomes part of a version text or an acknowledgement, and where no answer is
// awaited or one has begun the parser sees every byte as before.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/ReplyGuard.h"
#include "camera/ReplyParser.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

const Bytes kNoise = {0x47, 0x5F, 0xC4};  // "G_Ä", as a site's bus gave it
const std::string kText = "Main - v1.2.3 ,   Loader - v1.0.4D";

bool Deliver(ReplyParser& parser, ReplyEntry entry, const Bytes& bytes) {
    return entry == ReplyEntry::kDvr
               ? parser.OnDvrData(bytes.data(), static_cast<uint32_t>(bytes.size()))
               : parser.OnDirectData(bytes.data(), bytes.size());
}

TEST(ReplyGuard, NoiseBeforeAVersionTextIsDroppedAndReported) {
    const struct Row {
        const char* name;
        ReplyEntry entry;
        std::vector<Bytes> deliveries;
        Bytes reported;
    } rows[] = {
        {"DVR, with the text", ReplyEntry::kDvr, {Cat({kNoise, B("1.2.31.0.4D")})}, kNoise},
        {"DVR, alone first", ReplyEntry::kDvr, {kNoise, B("1.2.31.0.4D")}, kNoise},
        {"DVR, text in two parts",
         ReplyEntry::kDvr,
         {Cat({kNoise, B("1.2.3")}), B("1.0.4D")},
         kNoise},
        {"direct, with the text", ReplyEntry::kDirect, {Cat({kNoise, B("1.2.31.0.4D")})}, kNoise},
        {"direct, alone first", ReplyEntry::kDirect, {kNoise, B("1.2.31.0.4D")}, kNoise},
        // The echo of a Read Version frame cannot begin a text either.
        {"direct, a frame before",
         ReplyEntry::kDirect,
         {Cat({{0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1}, B("1.2.31.0.4D")})},
         {0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionState s;
        s.m_ReadingVersion = 1;
        ReplyParser parser(s);
        Bytes reported;
        parser.SetNoiseSink(
            [&](const uint8_t* d, size_t n) { reported.insert(reported.end(), d, d + n); });
        for (const auto& d : row.deliveries) Deliver(parser, row.entry, d);
        EXPECT_EQ(s.m_StatusText, kText);
        EXPECT_EQ(s.m_CameraType, 3);
        EXPECT_EQ(s.m_ReadingVersion, 0);
        EXPECT_EQ(reported, row.reported);
    }
}

TEST(ReplyGuard, NoiseNeverBecomesAnAnswerOfAFrame) {
    // Each ack behind noise counts once; the noise, however it falls, counts nothing.
    SessionState s;
    s.m_Rs485Id = 1;
    s.m_Downloading = 1;
    ReplyParser parser(s);
    for (const Bytes& d :
         {Cat({kNoise, {0xFF, 0x01, 0x06, 0x07}}), kNoise, Bytes{0xFF, 0x01, 0x06, 0x07},
          Cat({kNoise, {0xFF}}), Bytes{0x01}, Bytes{0x06, 0x07}}) {
        parser.OnDvrData(d.data(), static_cast<uint32_t>(d.size()));
    }
    EXPECT_EQ(s.m_AckState, 0x30);

    // A model reading is not used up by noise that came alone.
    SessionState m;
    m.m_Rs485Id = 1;
    m.m_CameraType = 2;
    m.m_ReadingModel = 1;
    ReplyParser model(m);
    EXPECT_FALSE(model.OnDirectData(kNoise.data(), kNoise.size()));
    EXPECT_EQ(m.m_ReadingModel, 1);
    const Bytes reply = {0xFF, 0x01, 0x03, 0x04};
    EXPECT_TRUE(model.OnDirectData(reply.data(), reply.size()));
    EXPECT_EQ(m.m_ModelText, "D-AF-IR-25Hz");
}

// Where no answer is awaited, where one has begun, and while the search watch counts, every
// byte goes to the parser as it came.
TEST(ReplyGuard, LeavesBytesAloneWhereTheyMayBelongToAnAnswer) {
    const struct Row {
        const char* name;
        ReplyEntry entry;
        uint8_t version, downloading, searching, replyState;
        uint32_t replyLen;
        Bytes bytes;
        size_t noise;
    } rows[] = {
        {"nothing awaited", ReplyEntry::kDvr, 0, 0, 0, 0, 0, kNoise, 0},
        {"text begun on the DVR entry", ReplyEntry::kDvr, 1, 0, 0, 0, 5, kNoise, 0},
        {"frame begun", ReplyEntry::kDirect, 0, 1, 0, 1, 0, kNoise, 0},
        {"search watch", ReplyEntry::kDirect, 1, 0, 1, 0, 0, kNoise, 0},
        {"search watch is the direct entry's", ReplyEntry::kDvr, 1, 0, 1, 0, 0, kNoise, 3},
        {"a digit begins a text", ReplyEntry::kDvr, 1, 0, 0, 0, 0, B("G7x"), 1},
        {"the prefix begins a text", ReplyEntry::kDvr, 1, 0, 0, 0, 0, {0x20, 0x0F, 0x0F}, 1},
        {"FF begins a frame, not a text", ReplyEntry::kDvr, 1, 0, 0, 0, 0, {0xFF, 0x31}, 1},
        {"either, while both are awaited", ReplyEntry::kDvr, 1, 1, 0, 0, 0, {0x20, 0xFF, 0x31}, 1},
        {"all noise", ReplyEntry::kDirect, 0, 1, 0, 0, 0, kNoise, 3},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        SessionState s;
        s.m_ReadingVersion = row.version;
        s.m_Downloading = row.downloading;
        s.m_Searching = row.searching;
        s.m_ReplyState = row.replyState;
        s.m_ReplyLen = row.replyLen;
        EXPECT_EQ(LeadingNoise(s, row.entry, row.bytes.data(), row.bytes.size()), row.noise);
    }
}

}  // namespace
}  // namespace kes
