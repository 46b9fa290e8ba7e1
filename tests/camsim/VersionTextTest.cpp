/*
 * Checks the simulated camera's setup from description string to reply bytes. A description is
 * parsed into a CameraConfig, VersionText joins the main version, loader version and type letter
 * into the text to send, and CheckVersion returns an empty string when that text can be read back
 * in the configured form. The tables cover good and bad versions, defaults, general keys and reply
 * delays. The last test feeds the composed text to the real ReplyParser, so simulator and program
 * are held to the same format.
 */
#include <gtest/gtest.h>

#include "camera/ReplyParser.h"
#include "camsim/CameraDescription.h"
#include "camsim/VersionText.h"
#include "core/SessionState.h"

namespace kes::camsim {
namespace {

// One combination of version parts, with the exact bytes they must compose to. The text is checked
// for invalid rows as well.
struct VersionCase {
    VersionForm form;
    // Zero means that no type letter is sent.
    char letter;
    const char* main;
    const char* loader;
    const char* text;  // what the camera sends
    bool valid;        // the program reads exactly this text, in this form
};

TEST(VersionText, ComposesTextsThatReadBackInTheirForm) {
    using F = VersionForm;
    const VersionCase cases[] = {
        {F::A, 'B', "1.2.3", "1.0.4", "1.2.31.0.4B", true},
        {F::A, 0, "1.2.3", "1.0.10", "1.2.31.0.10", true},
        {F::A, 0, "1.2.3", "1.0.4", "1.2.31.0.4", false},    // 11th position never sent
        {F::B, 'M', "10.2.3", "104", "10.2.3104M", true},    // letter at 9: 10 bytes read
        {F::B, 'D', "10.2.3", "1.04", "10.2.31.04D", true},  // digit at 9: 11 bytes read
        {F::B, 0, "10.2.3", "1.0.4", "10.2.31.0.4", true},
        {F::B, 0, "10.2.3", "1.04", "10.2.31.04", false},  // program waits for an 11th byte
        {F::B, 'S', "1.23.4", "104", "1.23.4104S", true},
        {F::N, 'S', "201005", "104", "201005104S", true},
        {F::N, 0, "201005", "1004", "2010051004", true},
        {F::N, 'B', "201005", "1004", "2010051004B", false},
        {F::A, 'B', "10.2.3", "104", "10.2.3104B", false},  // reads as form B
        {F::B, 'B', "1.2.34", "104", "1.2.34104B", false},  // reads as form A
        {F::A, 'B', "1.2.a", "1.0.4", "1.2.a1.0.4B", false},
        {F::A, 'X', "1.2.3", "1.0.4", "1.2.31.0.4X", false},
    };
    for (const auto& c : cases) {
        CameraConfig config;
        config.form = c.form;
        config.typeLetter = c.letter;
        config.mainVersion = c.main;
        config.loaderVersion = c.loader;
        const auto text = VersionText(config);
        EXPECT_EQ(std::string(text.begin(), text.end()), c.text);
        // CheckVersion returns the reason for a rejection, so an empty result means valid.
        // Printing it shows why a row disagreed.
        EXPECT_EQ(CheckVersion(config).empty(), c.valid) << c.text << ": " << CheckVersion(config);
    }
}

TEST(VersionText, DefaultsFitEveryFormAndLetter) {
    for (VersionForm form : {VersionForm::A, VersionForm::B, VersionForm::N}) {
        // '\0' is the case without a letter, where the default loader has to bring the text to a
        // readable length by itself.
        for (char letter : {'B', 'M', 'D', 'S', '\0'}) {
            CameraConfig config;
            config.form = form;
            config.typeLetter = letter;
            std::tie(config.mainVersion, config.loaderVersion) = DefaultVersions(form, letter);
            EXPECT_EQ(CheckVersion(config), "") << FormName(form) << " '" << letter << "'";
        }
    }
}

TEST(CameraDescription, ParsesDescriptions) {
    // The same config is reused for all three descriptions, so the later expectations also show
    // that earlier versions don't linger.
    CameraConfig c;
    std::string error;
    ASSERT_TRUE(ParseCameraDescription("", &c, &error)) << error;
    EXPECT_EQ(c.id, 1);
    EXPECT_EQ(c.typeLetter, 'B');
    EXPECT_EQ(c.mainVersion + c.loaderVersion, "1.2.31.0.4");

    ASSERT_TRUE(ParseCameraDescription("id=7,type=none,form=B", &c, &error)) << error;
    EXPECT_EQ(c.typeLetter, 0);
    // No version was given, so the defaults follow the chosen form: main becomes 10.2.3 instead of
    // the 1.2.3 seen above.
    EXPECT_EQ(c.mainVersion + c.loaderVersion, "10.2.31.0.4");

    ASSERT_TRUE(ParseCameraDescription(
        "id=255,type=S,form=N,version=123456,model=3,hw=12,lens=0x34,silent,expect=1100,"
        "maxlen=4096,address-delay=3000,trailer-delay=0x1388",
        &c, &error))
        << error;
    EXPECT_EQ(c.id, 255);
    EXPECT_EQ(c.form, VersionForm::N);
    EXPECT_EQ(c.mainVersion + c.loaderVersion, "123456104");
    EXPECT_EQ(c.modelVariant, 3);
    EXPECT_EQ(c.hwVersion, 12);
    EXPECT_EQ(c.lensEtc, 0x34);
    EXPECT_TRUE(c.silent);
    // The value is read as pairs of hex digits, one pair per byte. A single pair, "expect=11", is
    // rejected below.
    EXPECT_EQ(c.expectedModelCode, (std::array<uint8_t, 2>{0x11, 0x00}));
    EXPECT_EQ(c.maxImageLength, 4096u);
    EXPECT_EQ(c.addressReplyDelayMs, 3000u);
    EXPECT_EQ(c.trailerReplyDelayMs, 5000u);

    // Most entries break one key, but "type=none,loader=1.0.4" fails as a combination: the default
    // main 1.2.3 makes it 10 bytes, one short without a letter.
    for (const char* bad :
         {"id=0", "id=256", "id=1x", "type=X", "form=C", "colour=red", "expect=11", "hw=300",
          "silent=maybe", "type=none,loader=1.0.4", "trailer-delay=600001"}) {
        EXPECT_FALSE(ParseCameraDescription(bad, &c, &error)) << bad;
        // The error has to quote the whole description, not just the failing key.
        EXPECT_NE(error.find(bad), std::string::npos) << error;
    }
}

struct DelayDescription {
    const char* description;
    ReplyDelay version, ack, service;
};

TEST(CameraDescription, ParsesReplyDelays) {
    // A delay is a list of turns, each a low and high bound in that order. A single number sets
    // both bounds, and a slash starts the next turn.
    const ReplyDelay none;
    const ReplyDelay at90 = {{90, 90}};
    const DelayDescription cases[] = {
        {"", none, none, none},
        {"reply-delay=90", at90, at90, at90},
        {"reply-delay=20..95", {{20, 95}}, {{20, 95}}, {{20, 95}}},
        {"strict,reply-delay=0x5A", at90, at90, at90},
        {"version-delay=85/1900", {{85, 85}, {1900, 1900}}, none, none},
        {"ack-delay=0/1501..1600/0", none, {{0, 0}, {1501, 1600}, {0, 0}}, none},
        {"service-delay=600000", none, none, {{600000, 600000}}},
        // A kind's own key after reply-delay replaces that kind's turns.
        {"reply-delay=90,ack-delay=5", at90, {{5, 5}}, at90},
        {"reply-delay=7..7", {{7, 7}}, {{7, 7}}, {{7, 7}}},
    };
    for (const auto& d : cases) {
        CameraConfig c;
        std::string error;
        ASSERT_TRUE(ParseCameraDescription(d.description, &c, &error)) << error;
        EXPECT_EQ(c.versionDelay, d.version) << d.description;
        EXPECT_EQ(c.ackDelay, d.ack) << d.description;
        EXPECT_EQ(c.serviceDelay, d.service) << d.description;
    }
    // Builds 65 turns, the first plus 64 appended. Each is well formed, so only their number can
    // cause the rejection.
    std::string tooMany = "reply-delay=1";
    for (int i = 0; i < 64; ++i) tooMany += "/1";
    const std::string bads[] = {"reply-delay=",
                                "reply-delay=95..20",
                                "reply-delay=600001",
                                "reply-delay=20..600001",
                                "reply-delay=90/",
                                "reply-delay=/90",
                                "reply-delay=90//95",
                                "reply-delay=1..2..3",
                                "reply-delay=..5",
                                "reply-delay=5..",
                                "version-delay=-1",
                                "ack-delay=9x",
                                tooMany};
    for (const std::string& bad : bads) {
        CameraConfig c;
        std::string error;
        EXPECT_FALSE(ParseCameraDescription(bad, &c, &error)) << bad;
        EXPECT_NE(error.find("delay"), std::string::npos) << error;
    }
}

struct ShownCase {
    const char* description;
    const char* shown;
    uint8_t cameraType;
};

// What the operator sees of each form, through the program's own parser.
TEST(VersionText, ReadsBackThroughTheReplyParser) {
    const ShownCase cases[] = {
        {"form=A,type=B", "Main - v1.2.3 ,   Loader - v1.0.4B", 1},
        {"form=A,type=none", "Main - v1.2.3 ,   Loader - v1.0.10", 0},
        {"form=B,type=M", "Main - v10.2.3 ,   Loader - v104M", 2},
        {"form=B,type=D,loader=1.04", "Main - v10.2.3 ,   Loader - v1.04D", 3},
        {"form=B,type=none", "Main - v10.2.3 ,   Loader - v1.0.4", 0},
        {"form=N,type=S", "Main - v2010.05 ,   Loader - v104S", 4},
        {"form=N,type=none", "Main - v2010.05 ,   Loader - v1004", 0},
    };
    for (const auto& c : cases) {
        CameraConfig config;
        std::string error;
        ASSERT_TRUE(ParseCameraDescription(c.description, &config, &error)) << error;
        const auto text = VersionText(config);
        SessionState state;
        ReplyParser parser(state);
        // Puts the session in the state of waiting for a version reply; the parser must clear this
        // once the text is complete.
        state.m_ReadingVersion = 1;
        // Split as a slow link may deliver it: the parser has to wait for the whole text.
        parser.OnDvrData(text.data(), 6);
        // The subtraction needs more than 6 bytes of text; the shortest here has 10. In form A the
        // cut falls after the loader's first digit, in B and N right after the main version.
        parser.OnDvrData(text.data() + 6, uint32_t(text.size() - 6));
        EXPECT_EQ(state.m_StatusText, c.shown) << c.description;
        EXPECT_EQ(state.m_CameraType, c.cameraType) << c.description;
        EXPECT_EQ(state.m_ReadingVersion, 0) << c.description;
    }
}

}  // namespace
}  // namespace kes::camsim
