/*
 * Sits between a session and the real port control and writes calls, sent data and events to the
 * trace on their way through. Calls go down to inner_; events come back up because this object
 * registers itself as inner_'s sink and passes them to sink_. Both inner_ and the sink are
 * borrowed, so they must outlive their use here.
 */
#include "cli/TracingCtrl.h"

namespace kes::cli {

TracingCtrl::TracingCtrl(SerialPortCtrl& inner, std::FILE* out) : inner_(inner), trace_(out) {}

void TracingCtrl::Login(const std::string& address, uint16_t port, const std::string& user,
                        const std::string& password) {
    // The password is never traced.
    trace_.Line("login", address + ":" + std::to_string(port) + " as " + user);
    inner_.Login(address, port, user, password);
}

void TracingCtrl::Logout() {
    trace_.Line("call", "logout");
    inner_.Logout();
}

void TracingCtrl::OpenSerialPort(const SerialSettings& s) {
    trace_.Line("call", "open port " + std::to_string(s.PortNumber) + " line " +
                            std::to_string(s.LineParam1) + "," + std::to_string(s.LineParam2) +
                            "," + std::to_string(s.LineParam3) + "," +
                            std::to_string(s.LineParam4));
    inner_.OpenSerialPort(s);
}

void TracingCtrl::CloseSerialPort() {
    trace_.Line("call", "close port");
    inner_.CloseSerialPort();
}

int16_t TracingCtrl::SendData(const uint8_t* data, uint32_t length) {
    // Traced before it is sent, so a block whose sending fails is in the trace as well.
    trace_.Bytes("send", data, length);
    return inner_.SendData(data, length);
}

std::unique_ptr<SerialSettings> TracingCtrl::CreateSerialSettings() {
    return inner_.CreateSerialSettings();
}

void TracingCtrl::SetEventSink(DvrEvents* sink) {
    sink_ = sink;
    // A null sink is passed down as null, so inner_ stops reporting here; events are then not
    // traced either.
    inner_.SetEventSink(sink ? this : nullptr);
}

void TracingCtrl::StatusChanged(int32_t code) {
    trace_.Line("event", "status " + std::to_string(code));
    if (sink_) sink_->StatusChanged(code);
}

void TracingCtrl::ErrorOccurred(uint32_t code) {
    // "0x", at most 8 hex digits and the terminator take 11 bytes.
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", code);
    trace_.Line("event", std::string("error ") + hex);
    if (sink_) sink_->ErrorOccurred(code);
}

void TracingCtrl::DataReceived(const uint8_t* data, uint32_t length) {
    trace_.Bytes("recv", data, length);
    if (sink_) sink_->DataReceived(data, length);
}

}  // namespace kes::cli
