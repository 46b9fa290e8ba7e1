// A SerialPortCtrl that passes every call on and writes each frame and block sent, and every
// byte received, with a timestamp and in hex, to a stream (standard error for --trace).
#pragma once

#include <cstdio>

#include "cli/FrameTrace.h"
#include "dvr/SerialPortCtrl.h"

namespace kes::cli {

class TracingCtrl final : public SerialPortCtrl, private DvrEvents {
  public:
    TracingCtrl(SerialPortCtrl& inner, std::FILE* out);
    void Login(const std::string& address, uint16_t port, const std::string& user,
               const std::string& password) override;
    void Logout() override;
    void OpenSerialPort(const SerialSettings& settings) override;
    void CloseSerialPort() override;
    int16_t SendData(const uint8_t* data, uint32_t length) override;
    std::unique_ptr<SerialSettings> CreateSerialSettings() override;
    void SetEventSink(DvrEvents* sink) override;
    bool AskingUser() const override { return inner_.AskingUser(); }
    DvrErrorDetail LastErrorDetail() const override { return inner_.LastErrorDetail(); }
    bool LoginEnded() const override { return inner_.LoginEnded(); }
    // The trace it writes, for what the session notes beside the bytes (noise taken off).
    FrameTrace& Trace() { return trace_; }

  private:
    void StatusChanged(int32_t code) override;
    void ErrorOccurred(uint32_t code) override;
    void DataReceived(const uint8_t* data, uint32_t length) override;

    SerialPortCtrl& inner_;
    FrameTrace trace_;
    DvrEvents* sink_ = nullptr;
};

}  // namespace kes::cli
