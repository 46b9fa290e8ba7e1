// Direction control through the seam that records, in order, each control call and each byte
// written, and the settings' words: on every system (the Windows suite runs it too).
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "serial/DirectedLine.h"
#include "serial/LineSettings.h"
#include "serial/SerialLine.h"
#include "tests/serial/BusLineFakes.h"

namespace kes {
namespace {

using testing::BusLog;
using testing::Bytes;
using testing::RecordingSignals;
using testing::ScriptedLine;

// Checks how a direction setting becomes control calls around a write. ParseDirection turns the
// words into a value, and WithDirection combines it with a line and a set of signals into the line
// under test. Both fakes write to one BusLog, so control calls and bytes form a single sequence,
// which is joined into text and compared whole. The log is cleared after the open wherever the
// calls of a write are checked on their own.
std::string Join(const std::vector<std::string>& calls) {
    std::string text;
    for (const std::string& c : calls) text += (text.empty() ? "" : ", ") + c;
    return text;
}

// With "rts" the line rests low and goes high to send; "rts-low" swaps the two levels. A delay
// that is not set leaves no pause in the log. In kernel mode the driver is set once at open, so a
// write adds no control call.
TEST(DirectedLine, EachWriteIsFramedByTheControlCallsInOrder) {
    const struct {
        const char* direction;
        const char* atOpen;
        const char* perWrite;
    } cases[] = {
        {"none", "", "write FF 01"},
        {"kernel", "driver mode kernel", "write FF 01"},
        {"kernel,before=1,after=2", "driver mode kernel,before=1,after=2", "write FF 01"},
        {"rts", "rts low", "rts high, write FF 01, drain, rts low"},
        {"rts,rts-low,before=1,after=2", "rts high",
         "rts low, pause 1, write FF 01, drain, pause 2, rts high"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.direction);
        std::string error;
        const auto direction = ParseDirection(c.direction, &error);
        ASSERT_TRUE(direction) << error;
        BusLog log;
        // Both fakes keep reporting to log, which is declared before line and so is destroyed
        // after it.
        auto line = WithDirection(std::make_unique<ScriptedLine>(&log),
                                  std::make_unique<RecordingSignals>(&log), *direction,
                                  "/dev/ttyS1", &error);
        ASSERT_TRUE(line) << error;
        EXPECT_EQ(Join(log.calls), c.atOpen);
        log.calls.clear();
        const Bytes frame = {0xFF, 0x01};
        EXPECT_EQ(line->Write(frame.data(), frame.size(), 0), 2);
        EXPECT_EQ(Join(log.calls), c.perWrite);
    }
}

TEST(DirectedLine, AFailedWriteStillTurnsTheTransmitterOff) {
    BusLog log;
    auto scripted = std::make_unique<ScriptedLine>(&log);
    // This must be set before the move below, which leaves scripted empty.
    scripted->writeLimit = -1;
    std::string error;
    auto line = WithDirection(std::move(scripted), std::make_unique<RecordingSignals>(&log),
                              *ParseDirection("rts", nullptr), "/dev/ttyS1", &error);
    ASSERT_TRUE(line);
    log.calls.clear();
    const uint8_t byte = 0xFF;
    // The failure still reaches the caller as -1, though drain and rts low run after it.
    EXPECT_EQ(line->Write(&byte, 1, 0), -1);
    EXPECT_EQ(Join(log.calls), "rts high, write failed, drain, rts low");
}

TEST(DirectedLine, ARefusedModeNamesThePortAndTheSetting) {
    for (const char* mode : {"kernel", "rts"}) {
        SCOPED_TRACE(mode);
        BusLog log;
        std::string error;
        // The second argument is the reason for the refusal, expected in brackets in the message.
        auto line = WithDirection(std::make_unique<ScriptedLine>(&log),
                                  std::make_unique<RecordingSignals>(&log, "Inappropriate ioctl"),
                                  *ParseDirection(mode, nullptr), "/dev/ttyUSB0", &error);
        EXPECT_FALSE(line);
        EXPECT_NE(error.find("Serial port /dev/ttyUSB0 refuses direction control " +
                             std::string(mode) + " (Inappropriate ioctl)"),
                  std::string::npos)
            << error;
        EXPECT_NE(error.find("set the direction setting to"), std::string::npos) << error;
    }
}

// Accepted words are compared in the form DirectionText gives back: a delay of 0 is dropped, so
// "before=100,after=0" returns as "before=100". A delay of 100 passes and 101 is refused, as is
// any delay with none.
TEST(DirectedLine, ParsesTheSettingsWords) {
    const struct {
        const char* text;
        const char* parsed;  // DirectionText of the result; nullptr: refused
    } cases[] = {
        {"none", "none"},
        {"kernel", "kernel"},
        {"rts,after=2", "rts,after=2"},
        {"kernel,rts-low,before=100,after=0", "kernel,rts-low,before=100"},
        {"rts,before=101", nullptr},
        {"rts,after=", nullptr},
        {"rts,after=-1", nullptr},
        {"none,after=1", nullptr},
        {"toggle", nullptr},
        {"", nullptr},
        {"rts,", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        std::string error;
        const auto d = ParseDirection(c.text, &error);
        if (c.parsed == nullptr) {
            EXPECT_FALSE(d);
            EXPECT_NE(error.find("use none, kernel or rts"), std::string::npos) << error;
        } else {
            // ASSERT leaves the test here, so an empty result is not dereferenced below.
            ASSERT_TRUE(d) << error;
            EXPECT_EQ(DirectionText(*d), c.parsed);
        }
    }
    EXPECT_EQ(ParseEchoMode("on"), EchoMode::kOn);
    EXPECT_EQ(ParseEchoMode("off"), EchoMode::kOff);
    EXPECT_EQ(ParseEchoMode("auto"), EchoMode::kAuto);
    EXPECT_FALSE(ParseEchoMode("yes"));
}

TEST(DirectedLine, ANetworkLineTakesNoDirectionControl) {
    BusOptions bus;
    bus.direction = *ParseDirection("rts", nullptr);
    std::string error;
    // Opening this address could fail for other reasons too, so the message check below is what
    // ties the refusal to the direction setting.
    EXPECT_FALSE(OpenSerialLine("socket://127.0.0.1:1", LineSettings{}, bus, &error));
    EXPECT_NE(error.find("set the direction setting to none"), std::string::npos) << error;
}

}  // namespace
}  // namespace kes
