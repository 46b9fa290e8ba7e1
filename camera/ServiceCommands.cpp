/*
 * Turns a service command into a plan of frames, pauses and reply flags, then carries that plan
 * out over the local port. Planning only reads the session; running raises the reading flags in
 * it, opens the port, sends each frame and sleeps. Replies are not parsed here, so after a
 * successful run the flags stay raised for the code that reads them. A separate function words a
 * command for display.
 */
#include "camera/ServiceCommands.h"

namespace kes {
namespace {

// The camera needs these pauses to take a setting and answer; the port stays open through
// the last one of a command that expects replies, so that they reach the receive ring.
constexpr uint32_t kSetPauseMs = 200;
constexpr uint32_t kModelReplyPauseMs = 400;
constexpr uint32_t kBoxPauseMs = 100;
constexpr uint32_t kInfoReplyPauseMs = 300;
constexpr uint32_t kImageCommandPauseMs = 100;
// A version text is at most a dozen bytes: 7 ms at 19200 baud, plus the camera's own delay.
constexpr uint32_t kVersionReplyPauseMs = 300;

ServiceFrame Frame(uint8_t id, uint8_t cmd1, uint8_t cmd2, uint8_t data1, uint32_t pauseMs,
                   bool readingModel = false) {
    return {BuildCommandFrame(id, cmd1, cmd2, data1, 0x00), pauseMs, readingModel};
}

ServicePlan ImageCommand(uint8_t id, uint8_t cmd2, uint8_t data1 = 0x00) {
    ServicePlan plan;
    plan.frames = {Frame(id, 0x7E, cmd2, data1, kImageCommandPauseMs)};
    // RunServiceCommand returns after the first frame of such a plan, so it must hold exactly one.
    plan.closeBeforePause = true;
    return plan;
}

}  // namespace

ServicePlan PlanServiceCommand(ServiceCommand command, const SessionState& s) {
    const uint8_t id = s.m_Rs485Id;
    ServicePlan plan;
    switch (command) {
        case ServiceCommand::kSetModel:
            // Sets the variant, then asks for it back. Only the second frame raises
            // m_ReadingModel, so the flag goes up after the first pause.
            plan.frames = {
                Frame(id, 0x90, 0x66, static_cast<uint8_t>(s.m_ModelVariantSel), kSetPauseMs),
                Frame(id, 0x90, 0x60, 0x00, kModelReplyPauseMs, true)};
            return plan;
        case ServiceCommand::kReadModel:
            plan.frames = {Frame(id, 0x90, 0x60, 0x00, kModelReplyPauseMs, true)};
            return plan;
        case ServiceCommand::kReadVersion: {
            ServiceFrame f = Frame(id, 0x90, 0x20, 0x00, kVersionReplyPauseMs);
            f.readingVersionBefore = true;
            plan.frames = {f};
            return plan;
        }
        case ServiceCommand::kSetBoxModel:
            plan.frames = {
                Frame(id, 0x90, 0x66, static_cast<uint8_t>(s.m_BoxVariantSel), kBoxPauseMs)};
            return plan;
        case ServiceCommand::kSetHwInfo: {
            // Lens goes in the high four bits and etc in the low four: lens 1 and etc 2 give 0x12.
            // The cast keeps eight bits, so each value has room for 0 to 15.
            const auto lensEtc =
                static_cast<uint8_t>((s.m_LensVersion << 4) + (s.m_EtcVersion & 0x0F));
            plan.frames = {Frame(id, 0x90, 0x44, s.m_HwVersion, kSetPauseMs),
                           Frame(id, 0x90, 0x55, lensEtc, kSetPauseMs)};
            return plan;
        }
        case ServiceCommand::kReadInfo:
            plan.frames = {Frame(id, 0x90, 0x40, 0x00, kSetPauseMs),
                           Frame(id, 0x90, 0x50, 0x00, kInfoReplyPauseMs)};
            plan.readingInfo = true;
            return plan;
        case ServiceCommand::kCommand1053:
            return ImageCommand(id, 0x10);
        case ServiceCommand::kShading:
            return ImageCommand(id, 0x1E);
        case ServiceCommand::kIndoor:
            return ImageCommand(id, 0x09, 0x00);
        case ServiceCommand::kOutdoor:
            return ImageCommand(id, 0x09, 0x01);
        case ServiceCommand::kCameraReset:
            return ImageCommand(id, 0x1A);
        case ServiceCommand::kAf:
            return ImageCommand(id, 0x2E);
        case ServiceCommand::kQuickAf:
            return ImageCommand(id, 0x2A);
    }
    // Every enumerator returns above; another value would get a plan without frames.
    return plan;
}

bool RunServiceCommand(ServiceCommand command, SessionState& s, LocalPortAccess& port, Clock& clock,
                       const std::function<void()>& blankInfo) {
    const ServicePlan plan = PlanServiceCommand(command, s);
    if (plan.readingInfo) {
        // Cleared before the callback, so that a redraw there already finds the text empty.
        s.m_InfoText.clear();
        if (blankInfo) blankInfo();
        s.m_ReadingInfo = 1;
    }
    port.OpenLocalPort();
    // OpenLocalPort returns nothing; its outcome is read from the session.
    if (s.m_LocalPortOpen != 1) {
        // No request went out, so no info reply is due and the flag is taken back. The info text
        // stays blank.
        if (plan.readingInfo) s.m_ReadingInfo = 0;
        return false;
    }
    for (const ServiceFrame& f : plan.frames) {
        // Raised before sending, so the flag is already set when the answer can arrive.
        if (f.readingModelBefore) s.m_ReadingModel = 1;
        if (f.readingVersionBefore) {
            s.m_StatusText.clear();
            if (blankInfo) blankInfo();
            s.m_ReadingVersion = 1;
        }
        (void)port.SendLocalFrame(f.frame);
        if (plan.closeBeforePause) {
            port.CloseLocalPort();
            clock.SleepMs(f.pauseMs);
            return true;
        }
        // Pauses add up while the caller is blocked: kSetModel takes 200 + 400 = 600 ms, kReadInfo
        // 200 + 300 = 500 ms.
        clock.SleepMs(f.pauseMs);
    }
    port.CloseLocalPort();
    return true;
}

std::string SentCommandText(ServiceCommand command, int32_t boxVariant, uint8_t hw, uint8_t lens,
                            uint8_t etc) {
    switch (command) {
        case ServiceCommand::kSetBoxModel:
            // Any variant other than 0 reads as 25Hz.
            return std::string("BOX variant ") + (boxVariant == 0 ? "BOX-30Hz" : "BOX-25Hz");
        case ServiceCommand::kSetHwInfo:
            // to_string widens the bytes to int, so 3 prints as the digit "3" and not as a control
            // character.
            return "H/W " + std::to_string(hw) + ", Lens " + std::to_string(lens) + ", etc " +
                   std::to_string(etc);
        case ServiceCommand::kShading:
            return "Shading";
        case ServiceCommand::kIndoor:
            return "INDOOR";
        case ServiceCommand::kOutdoor:
            return "OUTDOOR";
        case ServiceCommand::kCameraReset:
            return "RESET";
        case ServiceCommand::kAf:
            return "AF";
        case ServiceCommand::kQuickAf:
            return "Quick AF";
        default:
            return "the command";
    }
}

}  // namespace kes
