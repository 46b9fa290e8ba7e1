// The Telnet Com Port Control codec as bytes in and bytes out: what the server's bytes become
// (serial data, answers, the state of the negotiation) and what the client puts on the wire.
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "serial/net/Rfc2217Codec.h"

namespace kes::rfc2217 {
namespace {

using Bytes = std::vector<uint8_t>;

// IAC starts each Telnet command, so a literal 255 in the data or inside a subnegotiation has to
// travel twice. SE ends a subnegotiation only when it follows an IAC; on its own, 240 is an
// ordinary data byte.
constexpr uint8_t IAC = 255, DONT = 254, DO = 253, WILL = 251, SB = 250, SE = 240;
constexpr uint8_t CP = kComPortOption, ECHO = 1;

// Frames the body as a subnegotiation of the COM-PORT option: Sb({2, 8}) gives IAC SB CP 2 8 IAC
// SE. The body goes in unescaped, so a row whose body holds a 255 must write it twice itself.
Bytes Sb(Bytes body) {
    Bytes out{IAC, SB, CP};
    out.insert(out.end(), body.begin(), body.end());
    out.push_back(IAC);
    out.push_back(SE);
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// What the client sends once the server takes COM-PORT, for 19200 8N1.
const Bytes kSettings19200 = Cat(
    {Sb({1, 0x00, 0x00, 0x4B, 0x00}), Sb({2, 8}), Sb({3, 1}), Sb({4, 1}), Sb({5, 8}), Sb({5, 11})});
// The server's answers to them (it need not answer DTR and RTS).
const Bytes kAnswers19200 =
    Cat({Sb({101, 0x00, 0x00, 0x4B, 0x00}), Sb({102, 8}), Sb({103, 1}), Sb({104, 1})});

struct ReceiveCase {
    const char* name;
    // Left as {}, this must mean 19200 8N1, since those rows expect kSettings19200.
    LineSettings line;
    std::vector<Bytes> chunks;  // the server's bytes, one read each
    Bytes data;                 // the serial data they carry
    Bytes reply;                // what the client answers
    // Moves only on the server's DO or DONT for COM-PORT; rows with other options or plain data
    // stay pending.
    ComPortCodec::ComPort state;
    // Needs the answers to baud rate, data bits, parity and stop bits; a bare DO leaves it false.
    bool confirmed;
    std::string error;
};

// Puts the read boundary at every place a command can be cut. The row using it makes 36 reads, so
// the codec must keep its place inside a command between calls.
std::vector<Bytes> OneByOne(const Bytes& bytes) {
    std::vector<Bytes> out;
    for (uint8_t b : bytes) out.push_back({b});
    return out;
}

const ComPortCodec::ComPort kPending = ComPortCodec::ComPort::kPending;
const ComPortCodec::ComPort kAccepted = ComPortCodec::ComPort::kAccepted;
const ComPortCodec::ComPort kRefused = ComPortCodec::ComPort::kRefused;

// Initialization runs from top to bottom, so the byte strings copied into these rows must be
// defined above the table. Answer codes are the request codes plus 100. In
// FfInTheBaudRateIsDoubled, 131071 is 0x0001FFFF: its two 0xFF bytes become four IACs.
const ReceiveCase kReceiveCases[] = {
    {"PlainData", {}, {{0x41, 0x00, 0x0D}}, {0x41, 0x00, 0x0D}, {}, kPending, false, ""},
    {"DoubledFfIsOneDataByte",
     {},
     {{0x41, IAC, IAC, 0x42}},
     {0x41, 0xFF, 0x42},
     {},
     kPending,
     false,
     ""},
    {"DoubledFfSplitAcrossReads",
     {},
     {{0x41, IAC}, {IAC, 0x42}},
     {0x41, 0xFF, 0x42},
     {},
     kPending,
     false,
     ""},
    {"AcceptSendsTheLineSettings", {}, {{IAC, DO, CP}}, {}, kSettings19200, kAccepted, false, ""},
    {"FfInTheBaudRateIsDoubled",
     {131071, 7, 'E', 2},
     {{IAC, DO, CP}},
     {},
     Cat({Sb({1, 0x00, 0x01, IAC, IAC, IAC, IAC}), Sb({2, 7}), Sb({3, 3}), Sb({4, 2}), Sb({5, 8}),
          Sb({5, 11})}),
     kAccepted,
     false,
     ""},
    {"RefusedComPort", {}, {{IAC, DONT, CP}}, {}, {}, kRefused, false, ""},
    {"AnswersConfirmTheSettings",
     {},
     {Cat({{IAC, DO, CP}, kAnswers19200})},
     {},
     kSettings19200,
     kAccepted,
     true,
     ""},
    {"AnswersSplitByteByByte",
     {},
     OneByOne(Cat({{IAC, DO, CP, 0x55}, kAnswers19200, {0x66}})),
     {0x55, 0x66},
     kSettings19200,
     kAccepted,
     true,
     ""},
    {"NoticesBetweenDataAreNotData",
     {},
     {Cat({{0x01}, Sb({106, 0x60}), Sb({107, 0x30}), {0x02}})},
     {0x01, 0x02},
     {},
     kPending,
     false,
     ""},
    {"ChangedBaudRateIsAnError",
     {},
     {Cat({{IAC, DO, CP}, Sb({101, 0x00, 0x00, 0x25, 0x80})})},
     {},
     kSettings19200,
     kAccepted,
     false,
     "the server set the baud rate 9600 instead of 19200"},
    {"ChangedParityIsAnError",
     {},
     {Cat({{IAC, DO, CP}, Sb({103, 3})})},
     {},
     kSettings19200,
     kAccepted,
     false,
     "the server set the parity even instead of none"},
    {"SignatureRequestIsAnswered",
     {},
     {Sb({100})},
     {},
     Sb({0, 'K', 'e', 's', 't', 'r', 'u', 'n', 'e'}),
     kPending,
     false,
     ""},
    {"UnofferedOptionIsDeclined",
     {},
     {{IAC, WILL, ECHO}},
     {},
     {IAC, DONT, ECHO},
     kPending,
     false,
     ""},
    {"ServerTakesBinary", {}, {{IAC, WILL, 0}}, {}, {}, kPending, false, ""},
};

// GoogleTest finds this by argument lookup and names the row in a failure; without it the struct
// would be printed as raw bytes.
void PrintTo(const ReceiveCase& c, std::ostream* os) { *os << c.name; }

class ReceiveTable : public ::testing::TestWithParam<ReceiveCase> {};

TEST_P(ReceiveTable, Decodes) {
    const ReceiveCase& c = GetParam();
    ComPortCodec codec(c.line);
    codec.Start();
    // Throws away the opening offers, so that the reply compared below holds only what the chunks
    // drew from the codec.
    codec.TakeOutput();
    Bytes data;
    for (const Bytes& chunk : c.chunks) codec.Receive(chunk.data(), chunk.size(), &data);
    EXPECT_EQ(data, c.data);
    EXPECT_EQ(codec.TakeOutput(), c.reply);
    EXPECT_EQ(codec.State(), c.state);
    EXPECT_EQ(codec.SettingsConfirmed(), c.confirmed);
    EXPECT_EQ(codec.Error(), c.error);
}

// GoogleTest accepts only letters, digits and underscores in these names, and each must be unique.
INSTANTIATE_TEST_SUITE_P(Codec, ReceiveTable, ::testing::ValuesIn(kReceiveCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ComPortCodec, OpensWithComPortAndBinaryBothWays) {
    ComPortCodec codec({});
    codec.Start();
    // WILL 0 offers binary for the client's own direction and DO 0 asks for it from the server. A
    // later WILL 0 from the server merely agrees to that DO, which is why ServerTakesBinary
    // expects no reply.
    EXPECT_EQ(codec.TakeOutput(), (Bytes{IAC, WILL, CP, IAC, WILL, 0, IAC, DO, 0}));
}

TEST(ComPortCodec, DoublesEveryFfOfTheData) {
    ComPortCodec codec({});
    const Bytes data{0xFF, 0x01, 0xFF, 0xFF, 0xF0};
    codec.SendData(data.data(), data.size());
    // Five bytes become eight: each of the three 0xFF is doubled, while 0xF0, the value of SE,
    // goes out once.
    EXPECT_EQ(codec.TakeOutput(), (Bytes{IAC, IAC, 0x01, IAC, IAC, IAC, IAC, 0xF0}));
}

TEST(ComPortCodec, PurgesBothDirectionsOnlyOnceAccepted) {
    ComPortCodec codec({});
    codec.RequestPurge();
    EXPECT_TRUE(codec.TakeOutput().empty());
    const Bytes accept{IAC, DO, CP};
    Bytes data;
    codec.Receive(accept.data(), accept.size(), &data);
    // Drops the line settings that the acceptance sent, leaving just the purge to compare.
    codec.TakeOutput();
    codec.RequestPurge();
    EXPECT_EQ(codec.TakeOutput(), Sb({12, 3}));
}

}  // namespace
}  // namespace kes::rfc2217
