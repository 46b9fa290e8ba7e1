/*
 * Takes a DVR connection from the user's raw input to an open port, and turns the control's status
 * and error codes into session state and texts. PrepareConnect checks the input and stores it in
 * SessionState, MakeSerialSettings copies the line values from there, and ConnectThread then logs
 * in and opens the port on a worker. The worker learns of progress by polling m_DvrStatus, which
 * ApplyDvrStatus writes, so status events must keep being applied while it waits. The worker and
 * the status event may both notice the opened port; an atomic wait state decides which of them
 * acts on it.
 */
#include "dvr/DvrSession.h"

#include <cctype>
#include <cstdio>

#include "camera/CommandFrame.h"
#include "core/Clock.h"
#include "core/ControlIds.h"
#include "core/WorkerWindow.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"

namespace kes {
namespace {

// The line parameters every Connect hands to the DVR (19200 baud, 8 data bits, no parity,
// one stop bit on the DVR's side; see docs/dvr-link.md).
constexpr int32_t kLineParams[4] = {6, 3, 0, 0};

// Leading decimal digits as a number, 0 when there are none (like the C library's atoi).
int32_t LeadingNumber(const std::string& text) {
    // Wider than the result, so that one digit past INT32_MAX still fits before the range test in
    // the loop cuts it off. Whatever follows the digits is ignored: "12ab" gives 12.
    int64_t value = 0;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t')) ++i;
    bool negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    for (; i < text.size() && std::isdigit(static_cast<unsigned char>(text[i])); ++i) {
        value = value * 10 + (text[i] - '0');
        if (value > INT32_MAX) return negative ? INT32_MIN : INT32_MAX;
    }
    return static_cast<int32_t>(negative ? -value : value);
}

// Polls m_DvrStatus for `wanted`: a look at once, then one a second, `looks` in all; for the
// login, also until the control says the login has ended without it. Looks while the person
// decides on the DVR's key do not count.
bool WaitForStatus(SessionState& s, SerialPortCtrl& ctrl, Clock& clock, uint8_t wanted, int looks) {
    // The count rises only after a sleep, and the status is read once more after the last one, so
    // a change during the final second still counts. False can mean shutdown, an ended login or no
    // time left; the caller has to tell them apart.
    for (int counter = 0; s.m_DvrStatus.load() != wanted;) {
        // Tested after the status, so a login that completed is reported as such even if the
        // control has ended it since.
        if (wanted == dvrstatus::kLoginCompleted && ctrl.LoginEnded()) return false;
        clock.SleepMs(kConnectPollMs);
        if (s.m_ShuttingDown.load()) return false;
        // Shutdown is tested before this, so an unanswered key question cannot hold up the closing
        // of the window.
        if (ctrl.AskingUser()) continue;
        if (++counter == looks) return s.m_DvrStatus.load() == wanted;
    }
    return true;
}

// The port is open: the link flags, then the Read Version that follows every opening (none on
// a coax channel).
void PortOpened(SessionState& s, SerialPortCtrl& ctrl) {
    s.m_DvrPortOpen = 1;
    // Set before the frame is sent, so that the flag already stands when the answer comes in.
    s.m_ReadingVersion = 1;
    if (s.m_CocMode.load() == 0) {
        SendDvrFrame(ctrl, BuildCommandFrame(s.m_Rs485Id.load(), cmd::kReadVersion));
    }
}

}  // namespace

// The exchange succeeds only from kWaiting, so a second event for the same opening, or one that
// comes when no worker is waiting, gets false and sends no second Read Version. ConnectThread
// makes the competing exchange on the same variable.
bool TakePortOpened(std::atomic<uint8_t>& portWait, SessionState& s, SerialPortCtrl& ctrl) {
    uint8_t waiting = portwait::kWaiting;
    if (!portWait.compare_exchange_strong(waiting, portwait::kTaken)) return false;
    PortOpened(s, ctrl);
    return true;
}

const std::array<int, 6> kConnectionInputs = {ctl::kDvrPortList, ctl::kRs485IdList,
                                              ctl::kDvrAddress,  ctl::kUserId,
                                              ctl::kPassword,    ctl::kNetPort};

// The first failing check decides the result. Values stored before it stay in the session: a
// missing address field, for example, leaves the new port number and mode in place, but the old
// address, user and password.
ConnectCheck PrepareConnect(SessionState& s, const ConnectInputs& in) {
    s.m_LineParam1 = kLineParams[0];
    s.m_LineParam2 = kLineParams[1];
    s.m_LineParam3 = kLineParams[2];
    s.m_LineParam4 = kLineParams[3];
    if (in.userId.empty()) return ConnectCheck::FocusUserId;
    if (in.password.empty()) return ConnectCheck::FocusPassword;

    int32_t portNo;
    bool coax = false;
    if (in.portChoice.size() == 4) {
        // A serial port was chosen: no longer coax, even if the port number turns out bad.
        s.m_CocMode = 0;
        // Only the fourth character counts: '2' gives port 2. A character that is no digit lands
        // outside 1 to 3 and is turned down by the same test.
        portNo = in.portChoice[3] - '0';
        if (portNo < 1 || portNo > 3) return ConnectCheck::BadPort;
    } else {
        // Drops the two letters that IdListFor puts before the channel number: "CH5" leaves "5"
        // and gives port 15, so CH1 to CH16 become 11 to 26, clear of serial ports 1 to 3.
        const std::string channel = in.selectedIdText.size() > 2 ? in.selectedIdText.substr(2) : "";
        portNo = LeadingNumber(channel) + 10;
        coax = true;
    }
    s.m_SerialPortNo = portNo;
    s.m_CocMode = coax ? 1 : 0;
    if (coax) s.m_Rs485Id = 1;
    for (const auto& field : in.ipFields) {
        if (!field) return ConnectCheck::FocusAddress;
    }

    char address[16];
    std::snprintf(address, sizeof address, "%d.%d.%d.%d", *in.ipFields[0], *in.ipFields[1],
                  *in.ipFields[2], *in.ipFields[3]);
    s.m_DvrAddress = address;
    s.m_DvrNetPort = LeadingNumber(in.netPortText);
    s.m_DvrUser = in.userId;
    s.m_DvrPassword = in.password;
    return ConnectCheck::Ready;
}

// Call it after PrepareConnect has returned Ready, since it copies the port number and line values
// stored there. The caller owns the result; null means the control made no settings, and error,
// which may be null, then receives the text to show.
std::unique_ptr<SerialSettings> MakeSerialSettings(const SessionState& s, SerialPortCtrl& ctrl,
                                                   std::string* error) {
    auto settings = ctrl.CreateSerialSettings();
    if (!settings) {
        if (error) {
            *error =
                "Cannot prepare the serial-port settings for the DVR.\n\n"
                "The DVR link component is not usable; restart Kestrune and try again.";
        }
        return nullptr;
    }
    settings->PortNumber = s.m_SerialPortNo;
    settings->LineParam1 = s.m_LineParam1;
    settings->LineParam2 = s.m_LineParam2;
    settings->LineParam3 = s.m_LineParam3;
    settings->LineParam4 = s.m_LineParam4;
    return settings;
}

// Blocks for the whole login and port opening, so it belongs on a worker thread. Returns 1 once
// the port is open and 0 otherwise; a failure shows a message, a shutdown ends silently.
int ConnectThread(SessionState& s, SerialPortCtrl& ctrl, Clock& clock, WorkerWindow& window,
                  std::unique_ptr<SerialSettings> settings, std::atomic<uint8_t>* portWait) {
    // Without a shared wait state no event can take the opening, so the worker handles it itself.
    std::atomic<uint8_t> ownWait{portwait::kIdle};
    std::atomic<uint8_t>& wait = portWait ? *portWait : ownWait;
    // The session texts belong to the UI thread: take the login values there.
    std::string address, user, password;
    int32_t netPort = 0;
    // The lambda fills locals by reference, so this relies on RunOnUi returning only after the
    // lambda has run.
    window.RunOnUi([&] {
        address = s.m_DvrAddress;
        user = s.m_DvrUser;
        password = s.m_DvrPassword;
        netPort = s.m_DvrNetPort;
    });
    if (s.m_ShuttingDown.load()) {  // the window closed before the worker got going
        scram::Wipe(password);
        return 0;
    }
    ctrl.Login(address, static_cast<uint16_t>(netPort), user, password);
    // The control keeps its own copy for the login; this one is done with.
    scram::Wipe(password);
    if (!WaitForStatus(s, ctrl, clock, dvrstatus::kLoginCompleted, kLoginLooks)) {
        if (s.m_ShuttingDown.load()) return 0;
        DvrErrorDetail detail = ctrl.LastErrorDetail();
        if (detail.code == 0 && detail.cause.empty() && !ctrl.LoginEnded()) {
            // Our own wait ran out before the control said anything: say that, not a status.
            detail.cause = "the login did not finish within " +
                           std::to_string(kLoginLooks * kConnectPollMs / 1000) + " s";
        }
        window.ShowMessage(FailConnectText(detail));
        return 0;
    }
    s.m_DvrConnected = 1;

    // Must come before the request: the opened event may arrive at once, and TakePortOpened turns
    // it away unless it finds kWaiting.
    wait = portwait::kWaiting;
    ctrl.OpenSerialPort(settings ? *settings : SerialSettings{});
    settings.reset();
    const bool seen = WaitForStatus(s, ctrl, clock, dvrstatus::kSerialPortOpened, kPortOpenLooks);
    // The wait is over: the opening is the worker's now, unless the status event took it.
    uint8_t waiting = portwait::kWaiting;
    // A failed exchange writes the value it found into waiting, so the second test must follow the
    // first. If the exchange succeeds, the opening is left to the worker, and an event that comes
    // later finds kIdle.
    const bool takenByEvent =
        !wait.compare_exchange_strong(waiting, portwait::kIdle) && waiting == portwait::kTaken;
    wait = portwait::kIdle;
    if (s.m_ShuttingDown.load()) return 0;
    // An opening taken by the event counts even if the polling missed it, since a later status may
    // have overwritten m_DvrStatus between two looks. On failure the login stays: m_DvrConnected
    // remains 1 until Disconnect.
    if (!seen && !takenByEvent) {
        window.ShowMessage(kFailOpenPortText);
        return 0;
    }
    if (!takenByEvent) PortOpened(s, ctrl);

    // On coax PortOpened sent no Read Version, so there is nothing to pause for.
    if (s.m_CocMode.load() == 0) clock.SleepMs(kVersionAfterOpenMs);
    for (int id : kConnectionInputs) window.EnableControl(id, false);
    return 1;
}

// Closes the port while the login it depends on still stands. The flags are cleared at once,
// without waiting for the control's status events.
void Disconnect(SessionState& s, SerialPortCtrl& ctrl) {
    ctrl.CloseSerialPort();
    ctrl.Logout();
    s.m_DvrConnected = 0;
    s.m_DvrPortOpen = 0;
}

std::string ThrottledLoginText(uint32_t retryAfterMs, const std::string& cause) {
    // Rounds up, so that the user is not told to retry too early: 1500 ms gives 2 s, and 1 ms
    // gives 1 s.
    const uint32_t seconds = (retryAfterMs + 999) / 1000;
    const std::string when = seconds == 0 ? std::string("Try again now.")
                                          : "Try again in " + std::to_string(seconds) + " s.";
    if (cause == link::kThrottledBudgetCause) {
        return "The DVR is refusing logins for a moment: many wrong passwords were tried on it "
               "lately, not from your address. " +
               when;
    }
    return "Too many wrong passwords: the DVR refuses logins from this address for now. " + when;
}

std::string FailConnectText(const DvrErrorDetail& detail) {
    std::string text = kFailConnectText;
    if (detail.code == link::content::kLoginThrottled) {
        text += "\n\n" + ThrottledLoginText(detail.retryAfterMs, detail.cause);
    } else if (!detail.cause.empty()) {
        std::string cause = detail.cause;
        // The cast matters because toupper is undefined for negative char values. Causes are
        // written in lower case without a full stop: "wrong user ID or password" becomes "Wrong
        // user ID or password."
        cause[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(cause[0])));
        text += "\n\n" + cause + ".";
    }
    return text;
}

std::optional<std::string> DvrStatusText(int32_t code) {
    switch (code) {
        case dvrstatus::kLoginCompleted:
            return "Login completed";
        case dvrstatus::kDisconnected:
            return "Disconnected";
        case dvrstatus::kSerialPortOpened:
            return "Serial port opened";
        case dvrstatus::kSerialPortClosed:
            return "Serial port closed";
        default:
            return std::nullopt;
    }
}

void ApplyDvrStatus(SessionState& s, int32_t code) {
    // Known codes are matched at full width before narrowing: 258 would shrink to 2 and pass for a
    // disconnect, but is stored as 255.
    switch (code) {
        case 1:
        case 2:
        case 4:
        case 5:
        case 6:
        case 8:
            s.m_DvrStatus = static_cast<uint8_t>(code & 0xFF);
            break;
        default:
            s.m_DvrStatus = 255;
    }
    s.m_WorkerWake.Wake();  // a download waiting for an answer ends when the link goes
    // Codes without a text, such as 5 and 6, leave the previous connection text standing.
    if (auto text = DvrStatusText(code)) s.m_ConnectionStatus = *text;
}

std::optional<std::string> DvrErrorText(uint32_t code) {
    switch (code) {
        case 1:
        case 2:
        case 3:
        case 4:
            return "#content error";
        case dvrerror::kInvalidPort:
            return "#ERR_INVALID_PRT";
        case dvrerror::kInvalidDevice:
            return "#ERR_INVALID_DEV";
        case dvrerror::kDeviceBusy:
            return "#ERR_DEV_BUSY";
        case dvrerror::kDeviceOpenFail:
            return "#ERR_DEV_OPENFAIL";
        case dvrerror::kDeviceNotOpened:
            return "#ERR_DEV_NOTOPENED";
        case dvrerror::kDeviceTxBufferOverflow:
            return "#ERR_DEV_TX_BOF";
        case dvrerror::kDeviceTxNotEnded:
            return "#ERR_DEV_TX_NOTENDED";
        case dvrerror::kDeviceRxNotEnded:
            return "#ERR_DEV_RX_NOTENDED";
        // These are compared as whole values, not tested as bit flags.
        case 0x01000000:
        case 0x02000000:
        case 0x04000000:
        case 0x08000000:
        case 0x10000000:
            return "#packet error";
        case dvrerror::kConnectFail:
            return "#ERR_CONNECT_FAIL";
        case dvrerror::kDisconnected:
            return "Disconnected";
        case dvrerror::kSocketError:
            return "#ERR_SOCKET_ERROR";
        default:
            return std::nullopt;
    }
}

std::string DvrErrorCause(uint32_t code, const DvrErrorDetail& detail) {
    // A code without a text gets no cause either, even if detail carries one.
    if (!DvrErrorText(code)) return {};
    // The control's last detail may belong to another error, so its cause is used only when the
    // codes agree; otherwise the general wording below applies.
    if (detail.code == code && !detail.cause.empty()) return detail.cause;
    switch (code) {
        case link::content::kLoginRefused:
            return "wrong user ID or password";
        case link::content::kNoCommonVersion:
            return "the DVR speaks no version of the link that this program knows";
        case link::content::kOutOfOrder:
            return "the DVR refused a message at that point; connect again";
        case link::content::kBadLoginMessage:
            return "the login was refused as malformed; connect again";
        case dvrerror::kInvalidPort:
            return "the DVR has no such port; choose another DVR serial port";
        case dvrerror::kInvalidDevice:
            return "the DVR refused the port's line settings";
        case dvrerror::kDeviceBusy:
            return "another client holds the DVR's port";
        case dvrerror::kDeviceOpenFail:
            return "the DVR could not open its port";
        case dvrerror::kDeviceNotOpened:
            return "the DVR's port is not open; press Disconnect, then Connect";
        case dvrerror::kDeviceTxBufferOverflow:
            return "the DVR could not send that fast";
        case dvrerror::kDeviceTxNotEnded:
        case dvrerror::kDeviceRxNotEnded:
            return "the device behind the DVR's port failed";
        case dvrerror::kConnectFail:
            return "cannot connect to the DVR; check its address and port";
        case dvrerror::kDisconnected:
            return {};  // the text says it already
        case dvrerror::kSocketError:
            return "the network connection to the DVR failed";
        default:
            // Unknown codes were turned away at the top, so this serves known ones without a case
            // of their own, such as those shown as "#packet error".
            return "the DVR reports a damaged message";
    }
}

void ApplyDvrError(SessionState& s, uint32_t code) {
    // An unknown code keeps the earlier text. m_DvrStatus is not touched, so a waiting
    // ConnectThread does not learn of the error from here.
    if (auto text = DvrErrorText(code)) s.m_ConnectionStatus = *text;
}

IdList IdListFor(const std::string& portChoice) {
    IdList list;
    // The same length test as in PrepareConnect, which also relies on the two-letter channel
    // prefix below; change them together.
    if (portChoice.size() == 4) {
        list.label = "RS485ID";
        for (int id = 1; id <= 255; ++id) list.items.push_back(std::to_string(id));
    } else {
        list.label = "Channel";
        list.coax = true;
        for (int ch = 1; ch <= 16; ++ch) list.items.push_back("CH" + std::to_string(ch));
    }
    return list;
}

}  // namespace kes
