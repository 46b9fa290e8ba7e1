// The DVR session without the toolkit: the checks of Connect, the connect worker with its
// waits, the status and error tables, and the ID list that follows the DVR port choice.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/SessionState.h"
#include "dvr/LinkCodec.h"
#include "dvr/SerialPortCtrl.h"

namespace kes {

class Clock;
class WorkerWindow;

// Waits of the connect worker: a look every second, so many looks before giving up. The
// login's looks outlast the control's own login timeout, so that the control ends a login that
// takes too long, and says so, rather than the worker give up on one that is about to complete.
constexpr uint32_t kConnectPollMs = 1000;
constexpr int kLoginLooks =
    static_cast<int>((link::Timings{}.loginTimeoutMs + kConnectPollMs - 1) / kConnectPollMs) + 2;
constexpr int kPortOpenLooks = 3;
// Pause after the automatic Read Version that follows the port opening.
constexpr uint32_t kVersionAfterOpenMs = 1000;

inline constexpr const char* kFailConnectText = "Fail to Connect to DVR";
inline constexpr const char* kFailOpenPortText = "Fail to Open Serial Port";

// What the operator entered for a Connect, read from the controls after a save pass.
struct ConnectInputs {
    std::string userId;
    std::string password;
    std::string portChoice;      // "COM1".."COM3" or "CoC"
    std::string selectedIdText;  // text of the selected entry of the ID/channel list
    std::array<std::optional<uint8_t>, 4> ipFields;  // empty field = nullopt
    std::string netPortText;
};

enum class ConnectCheck {
    Ready,          // session state filled in; create the settings and start the worker
    FocusUserId,    // user ID empty
    FocusPassword,  // password empty
    FocusAddress,   // an address field empty: clear all four and focus the address
    BadPort,        // a "COMn" outside 1..3: end without a message
};

// Steps 1 and 3 to 8 of Connect: checks the inputs and, when they are good, fills
// m_LineParam1..4, m_SerialPortNo, m_CocMode, (coax) m_Rs485Id, m_DvrAddress, m_DvrNetPort,
// m_DvrUser and m_DvrPassword. The port choice is taken before the address is looked at, so
// an incomplete address leaves m_SerialPortNo, m_CocMode and (coax) m_Rs485Id set.
ConnectCheck PrepareConnect(SessionState& s, const ConnectInputs& in);

// The serial-settings object for the prepared session, or nullptr (with a reason for the
// operator in *error) when the control cannot make one.
std::unique_ptr<SerialSettings> MakeSerialSettings(const SessionState& s, SerialPortCtrl& ctrl,
                                                   std::string* error);

// The connect worker: login, wait, open the port, wait, Read Version, disable the inputs.
// Returns 1 when the port is open, 0 on failure (after its message).
// portWait: shared with a status event that may take the opening (TakePortOpened); without
// it the worker takes the opening after its wait.
int ConnectThread(SessionState& s, SerialPortCtrl& ctrl, Clock& clock, WorkerWindow& window,
                  std::unique_ptr<SerialSettings> settings,
                  std::atomic<uint8_t>* portWait = nullptr);

// The connect worker's wait for the port-open status, shared with the window's status event
// (ConnectThread's portWait): the opening is taken once, by the event as it comes or by the
// worker after its wait.
namespace portwait {
constexpr uint8_t kIdle = 0;
constexpr uint8_t kWaiting = 1;  // the worker has asked for the port and waits
constexpr uint8_t kTaken = 2;    // the status event took the opening: flags set, version asked
}  // namespace portwait

// The port-open status has come, on the window's thread: if a connect worker waits for it,
// the port is open from this moment (flags set, Read Version sent), so that the operator's next
// action finds the link as the connection status line shows it. False when nobody waited.
bool TakePortOpened(std::atomic<uint8_t>& portWait, SessionState& s, SerialPortCtrl& ctrl);

// The six connection inputs that the worker disables and Disconnect enables, in order.
extern const std::array<int, 6> kConnectionInputs;

// Disconnect without the toolkit: close, log out, clear the link flags.
void Disconnect(SessionState& s, SerialPortCtrl& ctrl);

// A login the DVR refused for now after too many wrong passwords, with when to try again.
// `cause`: the DVR's (version 3); a DVR that held the login back for others' failures says so,
// and the text then does not blame the person's address.
std::string ThrottledLoginText(uint32_t retryAfterMs, const std::string& cause = {});
// The connect worker's message for a login that did not complete: "Fail to Connect to DVR",
// and the reason when the DVR (or the control) gave one.
std::string FailConnectText(const DvrErrorDetail& detail);

// Words for an error code of the DVR link, for beside its fixed text: the DVR's own cause
// when it sent one with this code, else what the code means and what to do. Empty for codes
// without a text.
std::string DvrErrorCause(uint32_t code, const DvrErrorDetail& detail);

// StatusChanged: stores the code (255 outside the table) and sets the connection text.
void ApplyDvrStatus(SessionState& s, int32_t code);
// ErrorOccurred: sets the connection text from the table, or leaves it.
void ApplyDvrError(SessionState& s, uint32_t code);
// The texts of the two tables; nullopt where the code leaves the text unchanged.
std::optional<std::string> DvrStatusText(int32_t code);
std::optional<std::string> DvrErrorText(uint32_t code);

// The ID list for a DVR port choice: "RS485ID" with 1..255, or "Channel" with CH1..CH16
// (which also selects model revision 2.0).
struct IdList {
    std::string label;
    std::vector<std::string> items;
    bool coax = false;
};
IdList IdListFor(const std::string& portChoice);

}  // namespace kes
