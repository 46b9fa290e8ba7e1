#include "cli/TracingCtrl.h"

namespace kes::cli {

TracingCtrl::TracingCtrl(SerialPortCtrl& inner, std::FILE* out) : inner_(inner), out_(out) {}

void TracingCtrl::Line(const char* what, const std::string& text) {
    using namespace std::chrono;
    const auto ms = duration_cast<milliseconds>(steady_clock::now() - start_).count();
    std::lock_guard lock(mutex_);
    std::fprintf(out_, "[%7lld.%03lld] %-5s %s\n", static_cast<long long>(ms / 1000),
                 static_cast<long long>(ms % 1000), what, text.c_str());
    std::fflush(out_);
}

void TracingCtrl::Bytes(const char* what, const uint8_t* data, uint32_t length) {
    std::string hex;
    hex.reserve(length * 3 + 16);
    hex += "(" + std::to_string(length) + ")";
    char byte[4];
    for (uint32_t i = 0; i < length; ++i) {
        std::snprintf(byte, sizeof byte, " %02X", data[i]);
        hex += byte;
    }
    Line(what, hex);
}

void TracingCtrl::Login(const std::string& address, uint16_t port, const std::string& user,
                        const std::string& password) {
    // The password is never traced.
    Line("login", address + ":" + std::to_string(port) + " as " + user);
    inner_.Login(address, port, user, password);
}

void TracingCtrl::Logout() {
    Line("call", "logout");
    inner_.Logout();
}

void TracingCtrl::OpenSerialPort(const SerialSettings& s) {
    Line("call", "open port " + std::to_string(s.PortNumber) + " line " +
                     std::to_string(s.LineParam1) + "," + std::to_string(s.LineParam2) + "," +
                     std::to_string(s.LineParam3) + "," + std::to_string(s.LineParam4));
    inner_.OpenSerialPort(s);
}

void TracingCtrl::CloseSerialPort() {
    Line("call", "close port");
    inner_.CloseSerialPort();
}

int16_t TracingCtrl::SendData(const uint8_t* data, uint32_t length) {
    Bytes("send", data, length);
    return inner_.SendData(data, length);
}

std::unique_ptr<SerialSettings> TracingCtrl::CreateSerialSettings() {
    return inner_.CreateSerialSettings();
}

void TracingCtrl::SetEventSink(DvrEvents* sink) {
    sink_ = sink;
    inner_.SetEventSink(sink ? this : nullptr);
}

void TracingCtrl::StatusChanged(int32_t code) {
    Line("event", "status " + std::to_string(code));
    if (sink_) sink_->StatusChanged(code);
}

void TracingCtrl::ErrorOccurred(uint32_t code) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%X", code);
    Line("event", std::string("error ") + hex);
    if (sink_) sink_->ErrorOccurred(code);
}

void TracingCtrl::DataReceived(const uint8_t* data, uint32_t length) {
    Bytes("recv", data, length);
    if (sink_) sink_->DataReceived(data, length);
}

}  // namespace kes::cli
