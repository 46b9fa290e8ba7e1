/*
 * Turns line settings into COM-PORT sub-options and checks the server's answers against them.
 * Server bytes enter through Receive and pass through telnet_, whose callbacks append serial data
 * to the caller's vector, track whether COM-PORT was agreed, or hand an answer on for checking.
 * Agreement triggers the settings. Replies gather in telnet_ until TakeOutput, so callers drain it
 * after each step. Failures don't throw but stay in error_, which callers must poll.
 */
#include "serial/net/Rfc2217Codec.h"

#include <string>

namespace kes::rfc2217 {
namespace {

constexpr uint8_t kDtrOn = 8;
constexpr uint8_t kRtsOn = 11;
constexpr uint8_t kPurgeBoth = 3;
constexpr char kSignatureText[] = "Kestrune";

// The value comes from the server and may be outside the known three, so 4 reads "code 4" in the
// message.
std::string ParityName(uint8_t value) {
    switch (value) {
        case 1:
            return "none";
        case 2:
            return "odd";
        case 3:
            return "even";
        default:
            return "code " + std::to_string(value);
    }
}

}  // namespace

// Everything but an upper-case 'O' or 'E' counts as no parity. Sending and checking both use this
// mapping, so the two can't disagree.
uint8_t ParityValue(char parity) {
    switch (parity) {
        case 'O':
            return 2;
        case 'E':
            return 3;
        default:
            return 1;
    }
}

// Binary both ways, so that no byte is translated; suppress-go-ahead both ways; COM-PORT, which
// only the client offers.
ComPortCodec::ComPortCodec(const LineSettings& line)
    : line_(line),
      telnet_(*this, {telnet::kBinary, telnet::kSuppressGoAhead, kComPortOption},
              {telnet::kBinary, telnet::kSuppressGoAhead}) {}

void ComPortCodec::Start() {
    telnet_.Request(telnet::kWill, kComPortOption);
    telnet_.Request(telnet::kWill, telnet::kBinary);
    telnet_.Request(telnet::kDo, telnet::kBinary);
}

void ComPortCodec::Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data) {
    // Lends the caller's vector to OnData for the duration of this call; clearing it afterwards
    // keeps a later callback from writing through a stale pointer.
    data_ = data;
    telnet_.Receive(bytes, length);
    data_ = nullptr;
}

void ComPortCodec::SendData(const uint8_t* bytes, size_t length) {
    telnet_.SendData(bytes, length);
}

void ComPortCodec::RequestPurge() {
    // Before COM-PORT is agreed the request is dropped, not kept for later, and purgeConfirmed_
    // stays as it was.
    if (comPort_ != ComPort::kAccepted) return;
    purgeConfirmed_ = false;
    SubOption(command::kPurgeData, {kPurgeBoth});
}

std::vector<uint8_t> ComPortCodec::TakeOutput() { return telnet_.TakeOutput(); }

void ComPortCodec::OnData(const uint8_t* bytes, size_t length) {
    if (data_ != nullptr) data_->insert(data_->end(), bytes, bytes + length);
}

void ComPortCodec::OnLocalEnabled(uint8_t option) {
    // A repeated agreement must not send the settings again.
    if (option != kComPortOption || comPort_ == ComPort::kAccepted) return;
    comPort_ = ComPort::kAccepted;
    SendSettings();
}

void ComPortCodec::OnLocalRefused(uint8_t option) {
    // Only a refused COM-PORT matters here; a refusal of binary mode leaves the state unchanged.
    if (option == kComPortOption) comPort_ = ComPort::kRefused;
}

void ComPortCodec::OnSubNegotiation(uint8_t option, const uint8_t* body, size_t length) {
    if (option == kComPortOption) Answer(body, length);
}

void ComPortCodec::OnError(const std::string& text) { Fail("broken Telnet stream: " + text); }

void ComPortCodec::SubOption(uint8_t code, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> body;
    body.reserve(value.size() + 1);
    body.push_back(code);
    body.insert(body.end(), value.begin(), value.end());
    telnet_.SendSubNegotiation(kComPortOption, body);
}

void ComPortCodec::SendSettings() {
    const uint32_t baud = line_.baud;
    // The rate goes most significant byte first: 115200 is 0x0001C200 and becomes 00 01 C2 00.
    SubOption(command::kSetBaudRate,
              {static_cast<uint8_t>(baud >> 24), static_cast<uint8_t>(baud >> 16),
               static_cast<uint8_t>(baud >> 8), static_cast<uint8_t>(baud)});
    SubOption(command::kSetDataSize, {line_.dataBits});
    SubOption(command::kSetParity, {ParityValue(line_.parity)});
    SubOption(command::kSetStopSize, {line_.stopBits});
    SubOption(command::kSetControl, {kDtrOn});
    SubOption(command::kSetControl, {kRtsOn});
}

void ComPortCodec::Answer(const uint8_t* body, size_t size) {
    if (size == 0) return;
    const uint8_t code = body[0];
    // With a body of one byte this points past the end, so valueSize must be checked before value
    // is read.
    const uint8_t* value = body + 1;
    const size_t valueSize = size - 1;
    // The server asks for our signature with an empty one of its own.
    if (code == command::kSignature + command::kServerOffset && valueSize == 0) {
        // Going through a string leaves out the terminating zero. A signature that carries text
        // doesn't get here and falls to the default case below.
        const std::string text = kSignatureText;
        SubOption(command::kSignature, std::vector<uint8_t>(text.begin(), text.end()));
        return;
    }
    // Each matching answer sets its own bit, and 1 | 2 | 4 | 8 gives the 0xF that
    // SettingsConfirmed compares with. A differing value is an error even after its bit was set by
    // an earlier answer.
    auto check = [&](unsigned bit, uint32_t got, uint32_t asked, const std::string& what,
                     const std::string& gotText, const std::string& askedText) {
        if (got != asked) {
            Fail("the server set " + what + " " + gotText + " instead of " + askedText);
            return;
        }
        confirmed_ |= bit;
    };
    switch (code) {
        case command::kSetBaudRate + command::kServerOffset: {
            if (valueSize != 4) return Fail("the server's baud rate answer is malformed");
            // Widening before the shift keeps a first byte of 0x80 or more out of the sign bit of
            // an int. 00 00 25 80 gives 9600.
            const uint32_t baud = (uint32_t{value[0]} << 24) | (uint32_t{value[1]} << 16) |
                                  (uint32_t{value[2]} << 8) | value[3];
            check(1, baud, line_.baud, "the baud rate", std::to_string(baud),
                  std::to_string(line_.baud));
            break;
        }
        case command::kSetDataSize + command::kServerOffset:
            if (valueSize != 1) return Fail("the server's data size answer is malformed");
            check(2, value[0], line_.dataBits, "the data size", std::to_string(value[0]),
                  std::to_string(line_.dataBits));
            break;
        case command::kSetParity + command::kServerOffset:
            if (valueSize != 1) return Fail("the server's parity answer is malformed");
            check(4, value[0], ParityValue(line_.parity), "the parity", ParityName(value[0]),
                  ParityName(ParityValue(line_.parity)));
            break;
        case command::kSetStopSize + command::kServerOffset:
            if (valueSize != 1) return Fail("the server's stop size answer is malformed");
            check(8, value[0], line_.stopBits, "the stop size", std::to_string(value[0]),
                  std::to_string(line_.stopBits));
            break;
        case command::kPurgeData + command::kServerOffset:
            // The answer's value isn't looked at; its arrival is enough.
            purgeConfirmed_ = true;
            break;
        default:
            // Control answers, line and modem state notices, flow control:
            // nothing here waits on them.
            break;
    }
}

void ComPortCodec::Fail(std::string text) {
    // Keeps the first reason, since later ones may only follow from it. Nothing resets it, so a
    // failed codec stays failed.
    if (error_.empty()) error_ = std::move(text);
}

}  // namespace kes::rfc2217
