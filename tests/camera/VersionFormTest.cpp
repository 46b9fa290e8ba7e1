// The version text known by its whole form among whatever else the bus gave: which bytes make
// a text, when a reading may end before its wait, and what the end of the wait decides.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/VersionForm.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes B(std::string_view text) { return Bytes(text.begin(), text.end()); }

TEST(VersionForm, KnowsAWholeTextByItsForm) {
    const struct {
        const char* bytes;
        size_t length;  // of the whole text at the start; 0: none
    } cases[] = {
        {"1.2.31.0.4B", 11},  {"1.2.31.0.10", 11}, {"10.2.3104B", 10}, {"10.2.31.0.4", 11},
        {"1.02.31.09M", 11},  {"201005104B", 10},  {"2010051004", 10}, {"1.2.31.0.4BMM", 11},
        {"1.2.31.0.4", 0},    {"1.2.3D", 0},       {"B.2.3S1.0.4", 0}, {"1.2.31..4B", 0},
        {"1.2.31.0.4.", 0},   {"1234SD7890", 0},   {"20100.5104B", 0}, {"1.2.3.1.0.4B", 0},
        {"11.2.31.0.4B", 11},  // noise and text together make another whole text: see below
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        const Bytes bytes = B(c.bytes);
        EXPECT_EQ(WholeVersionTextAt(bytes.data(), bytes.size()), c.length);
    }
    const Bytes prefixed = {0x0F, 0x0F, '3', '4', '5', '6', '7', '8', '9', 'M'};
    EXPECT_EQ(WholeVersionTextAt(prefixed.data(), prefixed.size()), 10u);
}

TEST(VersionForm, DecidesOnlyWhereTheBytesAllowOneReading) {
    const struct {
        const char* name;
        Bytes bytes;
        VersionReading reading;
        size_t at;
    } cases[] = {
        {"nothing", {}, VersionReading::kNothing, 0},
        {"the text alone", B("1.2.31.0.4B"), VersionReading::kText, 0},
        {"noise that can begin no text around it", B("\x47_1.2.31.0.4B\x7F"), VersionReading::kText,
         2},
        {"a letter before it", B("M1.2.31.0.4B"), VersionReading::kText, 1},
        {"letters behind it", B("1.2.31.0.4BDS"), VersionReading::kText, 0},
        {"split by noise", B("1.2.3xx1.0.4B"), VersionReading::kUnreadable, 0},
        {"a digit before it: two readings", B("31.2.31.0.4B"), VersionReading::kAmbiguous, 0},
        {"the same text twice", B("1.2.31.0.4B1.2.31.0.4B"), VersionReading::kText, 0},
        {"two cameras' texts", B("1.2.31.0.4B3.0.12.0.5D"), VersionReading::kAmbiguous, 0},
        {"noise only", B("G_"), VersionReading::kUnreadable, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const VersionVerdict v = DecideVersion(c.bytes.data(), c.bytes.size());
        EXPECT_EQ(v.reading, c.reading);
        EXPECT_EQ(v.heard, c.bytes);
        if (c.reading == VersionReading::kText) {
            EXPECT_EQ(v.text.at, c.at);
        }
    }
}

TEST(VersionForm, EndsAReadingEarlyOnlyWhereNoLaterByteCanChangeIt) {
    const struct {
        const char* name;
        Bytes bytes;
        bool waitEnds;
        bool settled;
    } cases[] = {
        {"a clean text", B("1.2.31.0.4B"), true, true},
        {"behind noise that can begin no text", B("G_1.2.31.0.4B"), true, true},
        {"noise behind its letter", B("1.2.31.0.4B7M"), true, true},
        // A digit before it may belong to it: only the whole wait tells.
        {"behind a byte a text may hold", B("M1.2.31.0.4B"), true, false},
        // A text cut before its letter by a pause can look whole, noise in front.
        {"no letter, the caller ends its wait", B("31.2.31.0.4"), true, false},
        {"no letter, nobody ends the wait", B("1.2.31.0.10"), false, true},
        {"no letter, bytes behind it", B("1.2.31.0.10x"), false, false},
        {"not whole yet", B("1.2.31.0."), false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(VersionSettled(c.bytes.data(), c.bytes.size(), c.waitEnds, nullptr), c.settled);
    }
}

TEST(VersionForm, EscapesEveryByteThatIsNotPrintable) {
    const Bytes bytes = {'1', '.', 0x0F, 0x1B, '[', '2', 'J', 0xE9, '\\', 0x7F};
    EXPECT_EQ(EscapedBytes(bytes), "1.\\x0F\\x1B[2J\\xE9\\\\\\x7F");
}

}  // namespace
}  // namespace kes
