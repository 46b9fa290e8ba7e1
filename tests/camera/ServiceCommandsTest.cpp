/*
 * Runs service commands against a scripted local port and a virtual clock, and compares the exact
 * frames, their times and the state left behind. A command opens the port, sends one or two frames
 * with pauses between them and closes the port again; the port and the command share one
 * SessionState, through which the port reports whether it is open. Pauses only advance the clock,
 * so the logged times are exact and no real time is spent. Further tests look at the model flag at
 * the moment of sending and at a port that fails to open.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "camera/ServiceCommands.h"
#include "core/Clock.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

// The local port as a script: records opens, frames and closes with the virtual time of each.
class ScriptedPort final : public LocalPortAccess {
  public:
    // Keeps references only, so the state and the clock have to outlive the port; the tests
    // declare both before it.
    ScriptedPort(SessionState& s, VirtualClock& clock) : s_(s), clock_(clock) {}
    // Logs the attempt before its outcome is known, so a failed opening still leaves "open@0". The
    // outcome is reported through m_LocalPortOpen, as the call returns nothing.
    void OpenLocalPort() override {
        log.push_back("open@" + std::to_string(clock_.NowMs()));
        s_.m_LocalPortOpen = opens ? 1 : 0;
    }
    void CloseLocalPort() override {
        log.push_back("close@" + std::to_string(clock_.NowMs()));
        s_.m_LocalPortOpen = 0;
    }
    // A frame sent while the port is closed is refused and leaves no trace in frames or log, so a
    // wrong order of opening and sending shows up as a missing frame.
    bool SendLocalFrame(const CommandFrame& frame) override {
        if (!s_.m_LocalPortOpen) return false;
        frames.emplace_back(frame.begin(), frame.end());
        // Copied at the moment of sending, because the flag changes between the two frames of one
        // command and its final value would not tell which frame it covered.
        readingModelAtSend.push_back(s_.m_ReadingModel.load());
        log.push_back("frame@" + std::to_string(clock_.NowMs()));
        return true;
    }
    // Cleared by a test before the command runs to make the opening fail.
    bool opens = true;
    std::vector<Bytes> frames;
    std::vector<uint8_t> readingModelAtSend;
    std::vector<std::string> log;

  private:
    SessionState& s_;
    VirtualClock& clock_;
};

// The inputs are copied into the SessionState before the command runs. Lens and etc share one data
// byte, lens in the upper half: 3 and 4 are sent as 0x34, 15 and 15 as 0xFF.
struct ServiceCase {
    const char* name;
    ServiceCommand command;
    uint8_t id;
    int32_t variant, box;
    uint8_t hw, lens, etc;
    std::vector<Bytes> frames;
    std::vector<std::string> log;  // open, frames and close, with their times in ms
};

// Checks the bytes on the line together with their timing. The last byte of a frame is the low
// byte of the sum of the five after 0xFF: 0x01 + 0x90 + 0x44 + 0x64 is 0x139, sent as 0x39. In the
// log the gap before the close is the wait after the last frame, so "frame@200", "close@600" means
// 400 ms.
TEST(ServiceCommands, FramesPausesAndClosePoints) {
    using C = ServiceCommand;
    // The log shared by the commands that send a single frame and close at once; the check of the
    // pause after the close also picks its rows by it.
    const std::vector<std::string> one = {"open@0", "frame@0", "close@0"};
    const ServiceCase cases[] = {
        {"set model D-IR-25Hz(AF)",
         C::kSetModel,
         1,
         3,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x90, 0x66, 0x03, 0x00, 0xFA}, {0xFF, 0x01, 0x90, 0x60, 0x00, 0x00, 0xF1}},
         {"open@0", "frame@0", "frame@200", "close@600"}},
        {"set BOX-25Hz",
         C::kSetBoxModel,
         2,
         0,
         1,
         0,
         0,
         0,
         {{0xFF, 0x02, 0x90, 0x66, 0x01, 0x00, 0xF9}},
         {"open@0", "frame@0", "close@100"}},
        {"set H/W 12, Lens 3, etc 4",
         C::kSetHwInfo,
         1,
         0,
         0,
         12,
         3,
         4,
         {{0xFF, 0x01, 0x90, 0x44, 0x0C, 0x00, 0xE1}, {0xFF, 0x01, 0x90, 0x55, 0x34, 0x00, 0x1A}},
         {"open@0", "frame@0", "frame@200", "close@400"}},
        {"set H/W 100, Lens 15, etc 15",
         C::kSetHwInfo,
         1,
         0,
         0,
         100,
         15,
         15,
         {{0xFF, 0x01, 0x90, 0x44, 0x64, 0x00, 0x39}, {0xFF, 0x01, 0x90, 0x55, 0xFF, 0x00, 0xE5}},
         {"open@0", "frame@0", "frame@200", "close@400"}},
        {"read info",
         C::kReadInfo,
         1,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x90, 0x40, 0x00, 0x00, 0xD1}, {0xFF, 0x01, 0x90, 0x50, 0x00, 0x00, 0xE1}},
         {"open@0", "frame@0", "frame@200", "close@500"}},
        {"read model",
         C::kReadModel,
         1,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x90, 0x60, 0x00, 0x00, 0xF1}},
         {"open@0", "frame@0", "close@400"}},
        {"read version over the local port",
         C::kReadVersion,
         1,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB1}},
         {"open@0", "frame@0", "close@300"}},
        {"indoor, ID 255",
         C::kIndoor,
         255,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0xFF, 0x7E, 0x09, 0x00, 0x00, 0x86}},
         one},
        {"outdoor, ID 255",
         C::kOutdoor,
         255,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0xFF, 0x7E, 0x09, 0x01, 0x00, 0x87}},
         one},
        {"AF, ID 255",
         C::kAf,
         255,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0xFF, 0x7E, 0x2E, 0x00, 0x00, 0xAB}},
         one},
        {"shading",
         C::kShading,
         1,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x7E, 0x1E, 0x00, 0x00, 0x9D}},
         one},
        {"camera reset",
         C::kCameraReset,
         1,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x7E, 0x1A, 0x00, 0x00, 0x99}},
         one},
        {"quick AF",
         C::kQuickAf,
         1,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x7E, 0x2A, 0x00, 0x00, 0xA9}},
         one},
        {"command 1053",
         C::kCommand1053,
         1,
         0,
         0,
         0,
         0,
         0,
         {{0xFF, 0x01, 0x7E, 0x10, 0x00, 0x00, 0x8F}},
         one},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SessionState s;
        VirtualClock clock;
        ScriptedPort port(s, clock);
        s.m_Rs485Id = c.id;
        s.m_ModelVariantSel = c.variant;
        s.m_BoxVariantSel = c.box;
        s.m_HwVersion = c.hw;
        s.m_LensVersion = c.lens;
        s.m_EtcVersion = c.etc;
        // A text that is not empty, so that blanking it can be told from leaving it alone.
        s.m_InfoText = "old";
        int blanked = 0;
        // The callback only counts its calls: one for the two commands that blank a text, none for
        // the rest.
        EXPECT_TRUE(RunServiceCommand(c.command, s, port, clock, [&] { ++blanked; }));
        EXPECT_EQ(port.frames, c.frames);
        EXPECT_EQ(port.log, c.log);
        EXPECT_EQ(s.m_LocalPortOpen.load(), 0) << "the port is closed when the command returns";
        const bool info = c.command == C::kReadInfo;
        const bool version = c.command == C::kReadVersion;
        EXPECT_EQ(blanked, info || version ? 1 : 0) << "a text blanked for its answer is shown";
        // The flag is still 1 on return although the port is already closed: sending the question
        // does not end the reading.
        EXPECT_EQ(s.m_ReadingVersion.load(), version ? 1 : 0);
        EXPECT_EQ(s.m_InfoText, info ? "" : "old");
        EXPECT_EQ(s.m_ReadingInfo.load(), info ? 1 : 0);
        // The image commands pause 100 ms after the close; the time runs out there.
        if (c.log == one) {
            // The log ends with "close@0", so the 100 ms on the clock can only have passed after
            // the close.
            EXPECT_EQ(clock.NowMs(), 100u);
        }
    }
}

TEST(ServiceCommands, ModelFlagIsSetOnlyForTheReadBack) {
    SessionState s;
    VirtualClock clock;
    ScriptedPort port(s, clock);
    RunServiceCommand(ServiceCommand::kSetModel, s, port, clock, {});
    // The first frame sets the model and goes out with the flag at 0; the second asks for it back
    // and goes out with the flag at 1. Setting the flag too early would make this {1, 1}.
    EXPECT_EQ(port.readingModelAtSend, (std::vector<uint8_t>{0, 1}));
}

TEST(ServiceCommands, APortThatDoesNotOpenSendsNothing) {
    for (auto command :
         {ServiceCommand::kReadInfo, ServiceCommand::kSetModel, ServiceCommand::kIndoor}) {
        SessionState s;
        VirtualClock clock;
        ScriptedPort port(s, clock);
        port.opens = false;
        EXPECT_FALSE(RunServiceCommand(command, s, port, clock, {}));
        EXPECT_TRUE(port.frames.empty());
        // The attempt is the only entry: a port that did not open is not closed either.
        EXPECT_EQ(port.log, (std::vector<std::string>{"open@0"}));
        EXPECT_EQ(s.m_ReadingInfo.load(), 0) << "Read Info takes its flag back";
        EXPECT_EQ(s.m_ReadingModel.load(), 0);
        // The command gives up without going through its pauses.
        EXPECT_TRUE(clock.Sleeps().empty());
    }
}

}  // namespace
}  // namespace kes
