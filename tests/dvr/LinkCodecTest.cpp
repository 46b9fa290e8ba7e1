/*
 * Pins down the bytes of the link protocol: each message is a four-byte header of version, type
 * and big-endian length, then a payload. Messages built by the Make functions go through Encode,
 * and bytes go through DecodeAll, which drives a Decoder by Feed, Next until empty, then Finish.
 * Both directions are held against literal bytes, followed by the differences between versions,
 * the size limits, malformed input and a stream fed in single bytes. Once a decoder has met an
 * error, it gives no further messages.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

#include "dvr/LinkCodec.h"

namespace kes::link {
namespace {

using Bytes = std::vector<uint8_t>;

// The wire forms below are those of version 1, the link without TLS; version 2 differs only in
// the header's version byte.
std::vector<Message> DecodeAll(const Bytes& wire, uint32_t* error,
                               uint8_t version = kPlainVersion) {
    // Next is drained before Finish is asked. Finish returns the error met on the way, kTruncated
    // if the stream stopped inside a message, or 0 if it ended on a message's last byte.
    Decoder d(version);
    d.Feed(wire.data(), wire.size());
    std::vector<Message> out;
    while (auto m = d.Next()) out.push_back(*m);
    *error = d.Finish();
    return out;
}

// retryAfterMs and cause are not compared, since version 1, the form this is used with, carries
// neither.
void ExpectSame(const Message& a, const Message& b) {
    EXPECT_EQ(a.type, b.type);
    EXPECT_EQ(a.minVersion, b.minVersion);
    EXPECT_EQ(a.maxVersion, b.maxVersion);
    EXPECT_EQ(a.code, b.code);
    EXPECT_EQ(a.closing, b.closing);
    EXPECT_EQ(a.port.PortNumber, b.port.PortNumber);
    EXPECT_EQ(a.port.LineParam1, b.port.LineParam1);
    EXPECT_EQ(a.port.LineParam2, b.port.LineParam2);
    EXPECT_EQ(a.port.LineParam3, b.port.LineParam3);
    EXPECT_EQ(a.port.LineParam4, b.port.LineParam4);
    EXPECT_EQ(a.bytes, b.bytes);
    EXPECT_EQ(a.last, b.last);
}

TEST(LinkCodec, WireFormOfEachMessage) {
    const uint8_t frame[] = {0xFF, 0x07, 0x90, 0x20, 0x00, 0x00, 0xB7};
    const Bytes maxData(kMaxDataLength, 0xA5);
    struct Case {
        Message message;
        Bytes wire;
    };
    // Numbers go high byte first, so code 0x60003 becomes 00 06 00 03, and PortNumber -1 goes out
    // as four FF bytes. The length counts the payload alone: Hello has 8 letters and two version
    // bytes, 10; an open port has five 32-bit fields, 20; a record part puts its flag before the
    // text, so "[1" has length 3.
    const Case cases[] = {
        {MakeHello(1, 1), {1, 0x01, 0, 10, 'K', 'E', 'S', 'T', 'R', 'U', 'N', 'E', 1, 1}},
        {MakeError(0x60003, false), {1, 0x02, 0, 5, 0x00, 0x06, 0x00, 0x03, 0}},
        {MakeError(0xF0000001, true), {1, 0x02, 0, 5, 0xF0, 0x00, 0x00, 0x01, 1}},
        {MakeSimple(MsgType::Ping), {1, 0x03, 0, 0}},
        {MakeAuth(MsgType::AuthStart, "n,,n=a,r=x"),
         {1, 0x10, 0, 10, 'n', ',', ',', 'n', '=', 'a', ',', 'r', '=', 'x'}},
        {MakeOpenPort({26, 6, 3, 0, 0}),
         {1, 0x20, 0, 20, 0, 0, 0, 26, 0, 0, 0, 6, 0, 0, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0}},
        {MakeOpenPort({-1, 0, 0, 0, 0}),
         {1, 0x20, 0, 20, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {MakePortOpened(3), {1, 0x21, 0, 4, 0, 0, 0, 3}},
        {MakeSimple(MsgType::ClosePort), {1, 0x22, 0, 0}},
        {MakeSimple(MsgType::PortClosed), {1, 0x23, 0, 0}},
        {MakeData(frame, sizeof frame), {1, 0x30, 0, 7, 0xFF, 0x07, 0x90, 0x20, 0x00, 0x00, 0xB7}},
        {MakeSimple(MsgType::Logout), {1, 0x40, 0, 0}},
        {MakeRecordQuery("{}"), {1, 0x50, 0, 2, '{', '}'}},
        {MakeRecordPart("[1", false), {1, 0x51, 0, 3, 0, '[', '1'}},
        {MakeRecordPart("", true), {1, 0x51, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.message.type));
        // Encoding and decoding are each compared with the literal bytes; a plain round trip would
        // miss a mistake made the same way on both sides.
        const auto wire = Encode(c.message, kPlainVersion);
        ASSERT_TRUE(wire.has_value());
        EXPECT_EQ(*wire, c.wire);
        uint32_t error = 0;
        const auto decoded = DecodeAll(c.wire, &error);
        EXPECT_EQ(error, 0u);
        ASSERT_EQ(decoded.size(), 1u);
        ExpectSame(decoded[0], c.message);
    }
    // Inside TLS, Hello keeps the header of version 1, so any two versions meet on it; every
    // other message carries the version chosen (2 to 4), and a version 1 header is refused there.
    const Bytes hello = {1, 0x01, 0, 10, 'K', 'E', 'S', 'T', 'R', 'U', 'N', 'E', 2, 4};
    EXPECT_EQ(*Encode(MakeHello()), hello);
    EXPECT_EQ(*Encode(MakeSimple(MsgType::Ping), 2), Bytes({2, 0x03, 0, 0}));
    EXPECT_EQ(*Encode(MakeSimple(MsgType::Ping)), Bytes({4, 0x03, 0, 0}));
    uint32_t v2Error = 0;
    // One stream holds both kinds of header: a decoder for version 2 takes the Hello under version
    // 1 and the Ping under version 2.
    EXPECT_EQ(DecodeAll({1, 0x01, 0, 10, 'K', 'E', 'S', 'T', 'R', 'U', 'N', 'E', 2, 2, 2, 3, 0, 0},
                        &v2Error, 2)
                  .size(),
              2u);
    EXPECT_EQ(v2Error, 0u);
    EXPECT_TRUE(DecodeAll({1, 0x03, 0, 0}, &v2Error, kVersion).empty());
    EXPECT_EQ(v2Error, packet::kBadVersion);

    // The largest Data message goes through whole.
    const auto wire = Encode(MakeData(maxData.data(), maxData.size()));
    ASSERT_TRUE(wire.has_value());
    uint32_t error = 0;
    const auto decoded = DecodeAll(*wire, &error, kVersion);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].bytes, maxData);
}

// Version 3's Error says when to try again and why; older versions carry the code alone, and
// each decoder takes only its own version's form.
TEST(LinkCodec, ErrorDetailFromVersion3) {
    const Message throttled = MakeError(content::kLoginThrottled, true, 16000, "too many");
    // The length 17 is 4 bytes of code, 1 closing flag, 4 bytes of wait and 8 of text; 16000 ms is
    // 0x3E80. Version 2 sends only the code and the flag, so its length is 5.
    const Bytes v3 = {3,    0x02, 0,   17,  0,   0,   0,   5,   1,   0,  0,
                      0x3E, 0x80, 't', 'o', 'o', ' ', 'm', 'a', 'n', 'y'};
    EXPECT_EQ(*Encode(throttled, 3), v3);
    EXPECT_EQ(*Encode(throttled, 2), Bytes({2, 0x02, 0, 5, 0, 0, 0, 5, 1}));
    uint32_t error = 0;
    const auto decoded = DecodeAll(v3, &error, 3);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].code, content::kLoginThrottled);
    EXPECT_TRUE(decoded[0].closing);
    EXPECT_EQ(decoded[0].retryAfterMs, 16000u);
    EXPECT_EQ(decoded[0].cause, "too many");
    EXPECT_TRUE(DecodeAll({3, 0x02, 0, 5, 0, 0, 0, 5, 1}, &error, 3).empty());  // too short
    EXPECT_EQ(error, packet::kBadPayload);
    // Nine bytes would make a version 3 Error with an empty cause, but the version 2 form has no
    // place for the wait.
    EXPECT_TRUE(DecodeAll({2, 0x02, 0, 9, 0, 0, 0, 5, 1, 0, 0, 0, 0}, &error, 2).empty());
    EXPECT_EQ(error, packet::kBadPayload);
    // A cause is cut to its limit, so the message always fits.
    const auto longCause = Encode(MakeError(1, true, 0, std::string(5000, 'x')), 3);
    ASSERT_TRUE(longCause.has_value());
    EXPECT_EQ(longCause->size(), kHeaderSize + 9 + kMaxCauseText);
    // Versions meet on the highest both speak.
    EXPECT_EQ(CommonVersion(2, 3, 2, 3), 3);
    EXPECT_EQ(CommonVersion(2, 2, 2, 3), 2);
    // Ranges that do not overlap give 0: 1 to 1 lies below 2 to 3, and 4 to 9 lies above it.
    EXPECT_EQ(CommonVersion(1, 1, 2, 3), 0);
    EXPECT_EQ(CommonVersion(4, 9, 2, 3), 0);
}

// Version 4 adds the device credential's two messages; an older decoder does not know them.
TEST(LinkCodec, DeviceCredentialMessagesFromVersion4) {
    const Message shown = MakeAuth(MsgType::AuthDevice, "kd1.ab.cd");
    const Bytes v4 = {4, 0x14, 0, 9, 'k', 'd', '1', '.', 'a', 'b', '.', 'c', 'd'};
    EXPECT_EQ(*Encode(shown, 4), v4);
    EXPECT_FALSE(Encode(shown, 3).has_value());
    // Version 4 knows this type, so here it is the 129 characters that are refused.
    EXPECT_FALSE(Encode(MakeAuth(MsgType::DeviceCredential, std::string(129, 'x')), 4));
    uint32_t error = 0;
    const auto decoded = DecodeAll({4, 0x15, 0, 2, 'k', 'd'}, &error, 4);
    ASSERT_EQ(decoded.size(), 1u);
    EXPECT_EQ(decoded[0].type, MsgType::DeviceCredential);
    EXPECT_EQ(decoded[0].Text(), "kd");
    // To version 3 this type is unknown, so the stream ends in an error there; Encode refuses to
    // send such a message under version 3 for the same reason.
    EXPECT_TRUE(DecodeAll({3, 0x15, 0, 2, 'k', 'd'}, &error, 3).empty());
    EXPECT_EQ(error, packet::kUnknownType);
    EXPECT_EQ(CommonVersion(2, 4, 2, 3), 3);  // a DVR of version 3 meets a new client as before
}

// Encode returns nothing for these, so a caller has to look at the result before sending; bytes
// the other side's decoder would reject are not produced.
TEST(LinkCodec, EncodeRefusesWhatBreaksTheLimits) {
    // One byte over the limit. The same buffer passed with length 0 makes the empty Data message,
    // which is refused as well.
    const Bytes tooLong(kMaxDataLength + 1, 0);
    const std::string longText(kMaxAuthText + 1, 'x');
    Message badHello = MakeHello();
    // The range runs backwards, so no version lies in it.
    badHello.minVersion = 2;
    badHello.maxVersion = 1;
    const Message refused[] = {
        MakeData(tooLong.data(), 0),
        MakeData(tooLong.data(), tooLong.size()),
        MakeAuth(MsgType::AuthProof, ""),
        MakeAuth(MsgType::AuthProof, longText),
        badHello,
        MakeSimple(static_cast<MsgType>(0x77)),
    };
    for (const auto& m : refused) EXPECT_FALSE(Encode(m).has_value());
}

TEST(LinkCodec, MalformedInputEndsInItsPacketError) {
    struct Case {
        const char* what;
        Bytes wire;
        uint32_t error;
    };
    // The length is judged from the header, with none of the payload there yet: 0x0801 is 2049,
    // above what a message may have, while 0x0401 is 1025, within that limit but too much for
    // Data. The truncated cases are errors only because the stream ends; until Finish is called,
    // the remaining bytes could still come.
    const Case cases[] = {
        {"version 2 header", {2, 0x03, 0, 0}, packet::kBadVersion},
        {"text instead of a header", {'G', 'E', 'T', ' ', '/'}, packet::kBadVersion},
        {"unknown type", {1, 0x77, 0, 0}, packet::kUnknownType},
        {"length above the maximum", {1, 0x30, 0x08, 0x01}, packet::kOversized},
        {"length 0xFFFF", {1, 0x30, 0xFF, 0xFF}, packet::kOversized},
        {"empty data", {1, 0x30, 0, 0}, packet::kBadPayload},
        {"data of 1025 bytes", {1, 0x30, 0x04, 0x01}, packet::kBadPayload},
        {"ping with a payload", {1, 0x03, 0, 1, 0}, packet::kBadPayload},
        {"short open", {1, 0x20, 0, 4, 0, 0, 0, 1}, packet::kBadPayload},
        {"hello of another protocol",
         {1, 0x01, 0, 10, 'H', 'T', 'T', 'P', '/', '1', '.', '1', 1, 1},
         packet::kBadPayload},
        {"hello with version 0",
         {1, 0x01, 0, 10, 'K', 'E', 'S', 'T', 'R', 'U', 'N', 'E', 0, 1},
         packet::kBadPayload},
        {"error with closing flag 2", {1, 0x02, 0, 5, 0, 0, 0, 1, 2}, packet::kBadPayload},
        {"empty record query", {1, 0x50, 0, 0}, packet::kBadPayload},
        {"record part without its flag", {1, 0x51, 0, 0}, packet::kBadPayload},
        {"record part with flag 2", {1, 0x51, 0, 2, 2, '{'}, packet::kBadPayload},
        {"truncated header", {1, 0x03, 0}, packet::kTruncated},
        {"truncated payload", {1, 0x30, 0, 7, 0xFF, 0x01}, packet::kTruncated},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        uint32_t error = 0;
        const auto decoded = DecodeAll(c.wire, &error);
        EXPECT_TRUE(decoded.empty());
        EXPECT_EQ(error, c.error);
    }
}

TEST(LinkCodec, StreamCutAnywhereGivesTheSameMessagesAndStopsAtGarbage) {
    const uint8_t data[] = {1, 2, 3};
    Bytes wire;
    for (const auto& m : {MakeHello(), MakeData(data, 3), MakeSimple(MsgType::Ping)}) {
        const auto w = Encode(m, kPlainVersion);
        wire.insert(wire.end(), w->begin(), w->end());
    }
    // This is 25: 14 bytes of Hello, 7 of Data and 4 of Ping.
    const size_t goodLength = wire.size();
    wire.insert(wire.end(), {9, 9, 9, 9, 1, 0x03, 0, 0});  // garbage, then a valid ping

    Decoder d(kPlainVersion);
    std::vector<MsgType> types;
    for (size_t i = 0; i < wire.size(); ++i) {
        // Single bytes cut the stream at each possible place, inside headers as well as payloads,
        // so the decoder has to keep what it has between calls.
        d.Feed(&wire[i], 1);
        while (auto m = d.Next()) types.push_back(m->type);
        // With the last byte of the Ping all three messages are complete, so nothing may be left
        // waiting in the buffer.
        if (i + 1 == goodLength) {
            EXPECT_EQ(d.Buffered(), 0u);
        }
    }
    // A bad header gives no length to skip by, so the decoder does not search for the next good
    // message, and the ping behind the garbage must not come out.
    EXPECT_THAT(types, ::testing::ElementsAre(MsgType::Hello, MsgType::Data, MsgType::Ping));
    EXPECT_EQ(d.Error(), packet::kBadVersion);
    // Finish keeps the error already met and does not report kTruncated in its place.
    EXPECT_EQ(d.Finish(), packet::kBadVersion);
}

}  // namespace
}  // namespace kes::link
