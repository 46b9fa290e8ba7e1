// The DVR serial-port control as the rest of the program sees it: log in to a DVR, open one of
// its serial ports or coax channels, move bytes both ways, and hear about it through events.
//
// Threads: every method may be called from the UI thread and from workers; none blocks on the
// network. Events are delivered through the dispatcher given to the implementation, which in
// the program runs them on the UI thread, one at a time, in arrival order.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "core/BusLink.h"

namespace kes {

// The serial-settings object handed to OpenSerialPort; made anew by each Connect.
struct SerialSettings {
    int32_t PortNumber = 0;  // 1..3 serial port, 11..26 coax channel CH1..CH16
    int32_t LineParam1 = 0;
    int32_t LineParam2 = 0;
    int32_t LineParam3 = 0;
    int32_t LineParam4 = 0;
};

// Status codes of StatusChanged.
namespace dvrstatus {
constexpr int32_t kLoginCompleted = 1;
constexpr int32_t kDisconnected = 2;
constexpr int32_t kSerialPortOpened = 4;
constexpr int32_t kSerialPortClosed = 8;
}  // namespace dvrstatus

// Error codes of ErrorOccurred.
namespace dvrerror {
constexpr uint32_t kContentError1 = 1;  // 1..4: "#content error"
constexpr uint32_t kInvalidPort = 0x60001;
constexpr uint32_t kInvalidDevice = 0x60002;
constexpr uint32_t kDeviceBusy = 0x60003;
constexpr uint32_t kDeviceOpenFail = 0x60004;
constexpr uint32_t kDeviceNotOpened = 0x60005;
constexpr uint32_t kDeviceTxBufferOverflow = 0x60006;
constexpr uint32_t kDeviceTxNotEnded = 0x60007;
constexpr uint32_t kDeviceRxNotEnded = 0x60008;
constexpr uint32_t kPacketError1 = 0x01000000;  // one of 0x01..0x10 << 24: "#packet error"
constexpr uint32_t kConnectFail = 0xF0000000;
constexpr uint32_t kDisconnected = 0xF0000001;
constexpr uint32_t kSocketError = 0xF0000002;
}  // namespace dvrerror

// What a DVR said with an error beyond its code, when its link carries it (version 3), or what
// the control found itself: how long before a login may be tried again (a throttled login) and
// the cause in words (a port's failure, a refused login step). code 0: nothing to tell.
struct DvrErrorDetail {
    uint32_t code = 0;
    uint32_t retryAfterMs = 0;  // counted from when the detail is asked for
    std::string cause;
};

class DvrEvents {
  public:
    virtual ~DvrEvents() = default;
    virtual void StatusChanged(int32_t code) = 0;
    virtual void ErrorOccurred(uint32_t code) = 0;
    // data is valid only during the call.
    virtual void DataReceived(const uint8_t* data, uint32_t length) = 0;
};

class SerialPortCtrl : public BusLink {
  public:
    // Returns at once; StatusChanged(1) follows on success.
    virtual void Login(const std::string& address, uint16_t port, const std::string& user,
                       const std::string& password) = 0;
    virtual void Logout() = 0;
    // Returns at once; StatusChanged(4) follows. The settings may be dropped after the call.
    virtual void OpenSerialPort(const SerialSettings& settings) = 0;
    virtual void CloseSerialPort() = 0;
    // SendData (BusLink): the operator commands ignore its result, the download stops on it.
    // Makes a serial-settings object; nullptr when it cannot be made.
    virtual std::unique_ptr<SerialSettings> CreateSerialSettings() {
        return std::make_unique<SerialSettings>();
    }
    virtual void SetEventSink(DvrEvents* sink) = 0;
    // True while the login waits for the person to decide on the DVR's key; waits for the
    // login do not run out meanwhile.
    virtual bool AskingUser() const { return false; }
    // The detail of the last error of the current (or last) link; a Login clears it. Set
    // before its ErrorOccurred is raised.
    virtual DvrErrorDetail LastErrorDetail() const { return {}; }
    // True once the login asked for by the last Login has ended without completing (refused,
    // failed, timed out): a wait for it may stop. Set after that link's events are raised.
    virtual bool LoginEnded() const { return false; }
};

}  // namespace kes
