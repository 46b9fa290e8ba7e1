// The service commands of the direct serial link: the camera's factory values (model
// variant, BOX variant, H/W, Lens and etc versions) and the image and focus functions. Each
// opens the local port, sends one or two frames with pauses, and closes the port; the
// replies are read afterwards from the receive ring.
//
// Threads: RunServiceCommand runs on the UI thread (or the CLI's loop) and blocks it for the
// pauses, so that the replies queue up and are parsed after it has returned.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "camera/CommandFrame.h"
#include "core/Clock.h"
#include "core/SessionState.h"

namespace kes {

enum class ServiceCommand {
    kSetModel,     // 1035 "Set" of the model variant
    kSetBoxModel,  // 1048 "Set" of the BOX variant
    kSetHwInfo,    // 1043 "Set" of H/W, Lens and etc
    kReadInfo,     // 1051 "Read Info"
    kCommand1053,  // 7E 10, no control in the window
    kShading,      // 1054 "Shading"
    kIndoor,       // 1056 "INDOOR"
    kOutdoor,      // 1057 "OUTDOOR"
    kCameraReset,  // 1058 "RESET"
    kAf,           // 1059 "AF"
    kQuickAf,      // 1060 "Quick AF"
    kReadModel,    // 90 60 alone: the model read-back of kSetModel without setting
    kReadVersion,  // 90 20 over the local port: the version text, and so the camera type that
                   // names the model variants
};

// One frame of a command and the pause after it.
struct ServiceFrame {
    CommandFrame frame;
    uint32_t pauseMs;
    bool readingModelBefore;            // m_ReadingModel := 1 just before this frame goes out
    bool readingVersionBefore = false;  // m_ReadingVersion := 1, status line blanked, before
};

struct ServicePlan {
    std::vector<ServiceFrame> frames;
    bool readingInfo = false;  // m_ReadingInfo := 1 (and the info text blanked) before opening
    // True: the port closes right after the last frame and the pause follows the close.
    bool closeBeforePause = false;
};

// The frames, pauses and reply flags of a command for the session's current values.
ServicePlan PlanServiceCommand(ServiceCommand command, const SessionState& state);

// What a command that has no reply did, in the panel's words ("INDOOR", "BOX variant BOX-25Hz",
// "H/W 3, Lens 1, etc 0"); "the command" for the others.
std::string SentCommandText(ServiceCommand command, int32_t boxVariant, uint8_t hw, uint8_t lens,
                            uint8_t etc);

// The local port as a service command uses it.
class LocalPortAccess {
  public:
    virtual ~LocalPortAccess() = default;
    // Leaves the outcome in state.m_LocalPortOpen; shows its own messages.
    virtual void OpenLocalPort() = 0;
    virtual void CloseLocalPort() = 0;
    virtual bool SendLocalFrame(const CommandFrame& frame) = 0;
};

// Steps after the caller's save pass and RS485 ID check: the reply flags (with `refresh`
// showing a text blanked for the answer), open, frames and pauses, close. Returns false when
// the port did not open (nothing was sent).
bool RunServiceCommand(ServiceCommand command, SessionState& state, LocalPortAccess& port,
                       Clock& clock, const std::function<void()>& refresh);

}  // namespace kes
