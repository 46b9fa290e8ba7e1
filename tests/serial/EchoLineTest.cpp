// The echo layer over a scripted line: what readers get when the adapter hears its own
// transmission (whole, in pieces, late, not at all), when it does not, and when something else
// drove the bus while we sent.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "serial/EchoLine.h"
#include "tests/serial/BusLineFakes.h"

namespace kes {
namespace {

using testing::Bytes;
using testing::HexText;
using testing::ScriptedLine;

const Bytes kFrame = {0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1};  // Read Version to ID 1
const Bytes kAck = {0xFF, 0x01, 0x10, 0x11};
const Bytes kVersion = {'M', 'a', 'i', 'n', ' ', '1', '.', '2'};

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Block(size_t size) {
    Bytes b(size);
    for (size_t i = 0; i < size; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
    return b;
}

struct Step {
    enum Kind { kWrite, kArrive, kRead } kind;
    Bytes bytes;
};
Step W(Bytes b) { return {Step::kWrite, std::move(b)}; }
Step A(Bytes b) { return {Step::kArrive, std::move(b)}; }
Step R() { return {Step::kRead, {}}; }

struct Case {
    const char* name;
    EchoMode mode;
    std::vector<Step> steps;
    Bytes handedOn;                    // everything readers got
    std::optional<EchoMode> decided;   // nullopt: still learning
    std::optional<std::string> clash;  // "sent | heard"
};

TEST(EchoLine, TakesOffExactlyWhatWasSent) {
    const Bytes block = Block(1024);
    const Bytes frameAck = {0xFF, 0x01, 0x90, 0x21};  // begins as the frame does
    const Case cases[] = {
        {"AutoLearnsAnEchoAndTakesItOff",
         EchoMode::kAuto,
         {W(kFrame), A(kFrame), A(kVersion), R()},
         kVersion,
         EchoMode::kOn,
         {}},
        {"AutoEchoInPiecesAcrossReads",
         EchoMode::kAuto,
         {W(kFrame), A({0xFF}), R(), A({0x01, 0x90, 0x20}), R(), A(Cat({{0x00, 0x00, 0xB1}, kAck})),
          R()},
         kAck,
         EchoMode::kOn,
         {}},
        {"AutoEchoLateAfterAnEarlierRead",
         EchoMode::kAuto,
         {W(kFrame), R(), R(), A(kFrame), R(), A(kAck), R()},
         kAck,
         EchoMode::kOn,
         {}},
        {"AutoCleanBusHandsOnTheAnswerWhole",
         EchoMode::kAuto,
         {W(kFrame), A(kVersion), R(), W(kFrame), A(kAck), R()},
         Cat({kVersion, kAck}),
         EchoMode::kOff,
         {}},
        // One byte that differs may be a garbled echo; a second says it is none.
        {"AutoAnswerThatBeginsLikeTheFrameIsNoEcho",
         EchoMode::kAuto,
         {W(kFrame), A({0xFF, 0x01}), R(), A({0x90, 0x21, 0x55}), R()},
         Cat({frameAck, {0x55}}),
         EchoMode::kOff,
         {}},
        // A collision on the very first frame: its echo with one byte garbled.
        {"AutoGarbledFirstEchoIsACollision",
         EchoMode::kAuto,
         {W(kFrame), A({0x00, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1}), R()},
         {},
         EchoMode::kOn,
         "FF 01 90 20 00 00 B1 | 00 01 90 20 00 00 B1"},
        {"AutoGarbledFirstEchoInTheMiddle",
         EchoMode::kAuto,
         {W(kFrame), A({0xFF, 0x01, 0x90, 0xDF, 0x00, 0x00, 0xB1}), R()},
         {},
         EchoMode::kOn,
         "FF 01 90 20 00 00 B1 | FF 01 90 DF 00 00 B1"},
        // A slow adapter: the answer comes before the echo, and is learned as no echo; the
        // echo behind it teaches otherwise, and the next echo is taken off wherever it comes.
        {"AutoLateEchoTurnsEchoOn",
         EchoMode::kAuto,
         {W(kFrame), A(Cat({kVersion, kFrame})), R(), W(kFrame), A(Cat({kAck, kFrame})), R()},
         Cat({kVersion, kFrame, kAck}),
         EchoMode::kOn,
         {}},
        {"AutoNothingBackYetLearnsFromTheNextEchoes",
         EchoMode::kAuto,
         {W(kFrame), R(), W(kFrame), A(Cat({kFrame, kFrame, kAck})), R()},
         kAck,
         EchoMode::kOn,
         {}},
        {"AutoBytesBeforeTheFirstTransmissionAreNoEcho",
         EchoMode::kAuto,
         {A(kAck), R(), W(kFrame), A(kFrame), R()},
         kAck,
         EchoMode::kOn,
         {}},
        {"AutoSoMuchSentWithNothingBackDecidesOff",
         EchoMode::kAuto,
         {W(kFrame), W(Block(kEchoLearnLimit)), A(kFrame), R()},
         kFrame,
         EchoMode::kOff,
         {}},
        {"OnImageBlockEchoedInPieces",
         EchoMode::kOn,
         {W(block), A(Bytes(block.begin(), block.begin() + 100)), R(),
          A(Bytes(block.begin() + 100, block.end())), R(), A(kAck), R()},
         kAck,
         EchoMode::kOn,
         {}},
        {"OnDifferingEchoIsAClashAndNotHandedOn",
         EchoMode::kOn,
         {W(kFrame), A({0xFF, 0x01, 0x90, 0x20, 0x00, 0x07, 0x55}), R()},
         {},
         EchoMode::kOn,
         "00 B1 | 07 55"},
        // The camera answered where the echo should be, and the echo never came: by the next
        // transmission that is a clash.
        {"OnCameraAnsweringWhereTheEchoShouldBe",
         EchoMode::kOn,
         {W(kFrame), A(kAck), R(), W(kFrame)},
         {},
         EchoMode::kOn,
         "FF 01 90 20 00 00 B1 | FF 01 10 11"},
        {"OnEchoAfterTheAnswerIsTakenOff",
         EchoMode::kOn,
         {W(kFrame), A(kAck), R(), A(kFrame), R()},
         kAck,
         EchoMode::kOn,
         {}},
        {"OnLateEchoInPieces",
         EchoMode::kOn,
         {W(kFrame), A(Cat({kVersion, {0xFF, 0x01}})), R(), A({0x90, 0x20, 0x00, 0x00, 0xB1}), R()},
         kVersion,
         EchoMode::kOn,
         {}},
        {"OnLateEchoGarbledIsAClash",
         EchoMode::kOn,
         {W(kFrame), A({0x00, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1}), R()},
         {},
         EchoMode::kOn,
         "FF 01 90 20 00 00 B1 | 00 01 90 20 00 00 B1"},
        {"OnBytesAfterTheClashReadAgainAreTheBus",
         EchoMode::kOn,
         {W(kFrame), A({0xFF, 0x01, 0x90, 0x13}), R(), A(kAck), R()},
         kAck,
         EchoMode::kOn,
         "20 00 00 B1 | 13"},
        // An adapter that echoes behind echo off: its echo could pass for answers.
        {"OffEchoIsAClash",
         EchoMode::kOff,
         {W(kFrame), A(kFrame), R()},
         kFrame,
         EchoMode::kOff,
         "FF 01 90 20 00 00 B1 | FF 01 90 20 00 00 B1"},
        {"OffAnswersLikeThePrefixAreNoEcho",
         EchoMode::kOff,
         {W(kFrame), A(Cat({{0xFF, 0x01, 0x90}, kAck})), R()},
         Cat({{0xFF, 0x01, 0x90}, kAck}),
         EchoMode::kOff,
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto scripted = std::make_unique<ScriptedLine>();
        ScriptedLine& bus = *scripted;
        EchoLine line(std::move(scripted), c.mode);
        Bytes got;
        for (const Step& s : c.steps) {
            if (s.kind == Step::kWrite) {
                EXPECT_EQ(line.Write(s.bytes.data(), s.bytes.size(), 0),
                          static_cast<long>(s.bytes.size()));
            } else if (s.kind == Step::kArrive) {
                bus.Arrive(s.bytes);
            } else {
                uint8_t buffer[5];  // smaller than most pieces: the layer keeps the rest
                while (size_t n = line.ReadAvailable(buffer, sizeof buffer)) {
                    got.insert(got.end(), buffer, buffer + n);
                }
            }
        }
        EXPECT_EQ(HexText(got), HexText(c.handedOn));
        EXPECT_EQ(line.Decided(), c.decided);
        const auto clash = line.TakeEchoClash();
        ASSERT_EQ(clash.has_value(), c.clash.has_value());
        if (clash) {
            EXPECT_EQ(HexText(clash->sent) + " | " + HexText(clash->heard), *c.clash);
        }
        EXPECT_FALSE(line.TakeEchoClash()) << "a clash is told once";
    }
}

TEST(EchoLine, EchoHeardDuringTheWriteAndShortWrites) {
    auto scripted = std::make_unique<ScriptedLine>();
    ScriptedLine& bus = *scripted;
    bus.echoDuringWrite = true;
    EchoLine line(std::move(scripted), EchoMode::kAuto);
    line.Write(kFrame.data(), kFrame.size(), 0);
    // A write that stalls after 3 bytes: only those come back, and the answer is not taken for
    // the echo of the 4 that never went out.
    bus.writeLimit = 3;
    EXPECT_EQ(line.Write(kFrame.data(), kFrame.size(), 0), 3);
    bus.Arrive(kAck);
    uint8_t buffer[64];
    const size_t n = line.ReadAvailable(buffer, sizeof buffer);
    EXPECT_EQ(HexText(Bytes(buffer, buffer + n)), HexText(kAck));
    EXPECT_EQ(line.Decided(), EchoMode::kOn);
    EXPECT_FALSE(line.TakeEchoClash());
}

TEST(EchoLine, ClashTextNamesThePortBothSidesAndTheSetting) {
    const std::string text = EchoClashText("/dev/ttyUSB0", EchoClash{{0x00, 0xB1}, {0x07}});
    EXPECT_EQ(
        text.rfind("Collision on the bus at serial port /dev/ttyUSB0: sent 00 B1, heard 07", 0), 0u)
        << text;
    EXPECT_NE(text.find("set echo to off"), std::string::npos) << text;
    EchoClash off{{0xFF, 0x01}, {0xFF, 0x01}};
    off.echoWhileOff = true;
    const std::string offText = EchoClashText("COM3", off);
    EXPECT_NE(offText.find("hears its own transmission"), std::string::npos) << offText;
    EXPECT_NE(offText.find("Set echo to auto"), std::string::npos) << offText;
}

}  // namespace
}  // namespace kes
