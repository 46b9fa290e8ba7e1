// The client side of Telnet Com Port Control (RFC 2217) as bytes in and bytes out, without a
// socket: the Telnet layer (option negotiation, 0xFF doubling) is telnet::Stream, the COM-PORT
// sub-options on top are this class. Feed what the server sent with Receive; send what TakeOutput
// returns.
//
// Threads: one thread at a time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "serial/LineSettings.h"
#include "serial/net/TelnetStream.h"

namespace kes::rfc2217 {

constexpr uint8_t kComPortOption = 44;

// Client-to-server sub-option codes; the server answers each with the code plus 100.
namespace command {
constexpr uint8_t kSignature = 0;
constexpr uint8_t kSetBaudRate = 1;
constexpr uint8_t kSetDataSize = 2;
constexpr uint8_t kSetParity = 3;
constexpr uint8_t kSetStopSize = 4;
constexpr uint8_t kSetControl = 5;
constexpr uint8_t kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
}  // namespace command

class ComPortCodec final : private telnet::Events {
  public:
    enum class ComPort { kPending, kAccepted, kRefused };

    explicit ComPortCodec(const LineSettings& line);
    ComPortCodec(const ComPortCodec&) = delete;
    ComPortCodec& operator=(const ComPortCodec&) = delete;

    // Asks for COM-PORT and binary transmission both ways. Once the server agrees to
    // COM-PORT, the line settings are sent, then DTR and RTS on.
    void Start();
    // Takes bytes from the server; the serial data among them is appended to *data.
    void Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data);
    // Serial data for the line, with every 0xFF doubled.
    void SendData(const uint8_t* bytes, size_t length);
    // Asks the server to drop what it holds in both directions.
    void RequestPurge();
    // What has to go to the server, in order; empties the codec's buffer.
    std::vector<uint8_t> TakeOutput();

    ComPort State() const { return comPort_; }
    // True once the server has answered the baud rate, data size, parity and stop size.
    // DTR and RTS are asked for but never waited on: a server may decline them (one serving a
    // pseudo-terminal cannot set its modem lines).
    bool SettingsConfirmed() const { return confirmed_ == kAllSettings; }
    // True once the server has answered the last purge request.
    bool PurgeConfirmed() const { return purgeConfirmed_; }
    // Why the session cannot go on (a setting the server changed, a broken Telnet stream);
    // empty while all is well.
    const std::string& Error() const { return error_; }

  private:
    void OnData(const uint8_t* bytes, size_t length) override;
    void OnLocalEnabled(uint8_t option) override;
    void OnLocalRefused(uint8_t option) override;
    void OnSubNegotiation(uint8_t option, const uint8_t* body, size_t length) override;
    void OnError(const std::string& text) override;
    void SendSettings();
    void SubOption(uint8_t code, const std::vector<uint8_t>& value);
    void Answer(const uint8_t* body, size_t size);
    void Fail(std::string text);

    static constexpr unsigned kAllSettings = 0xF;  // one bit per setting, baud to stop size

    LineSettings line_;
    telnet::Stream telnet_;
    std::vector<uint8_t>* data_ = nullptr;  // set during Receive
    ComPort comPort_ = ComPort::kPending;
    unsigned confirmed_ = 0;
    bool purgeConfirmed_ = false;
    std::string error_;
};

// The line settings as the sub-option values: data size 5..8, parity 1 none, 2 odd, 3 even;
// stop size 1 one, 2 two.
uint8_t ParityValue(char parity);

}  // namespace kes::rfc2217
