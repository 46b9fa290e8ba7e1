#include "serial/net/Rfc2217Codec.h"

#include <libtelnet.h>

#include <stdexcept>

namespace kes::rfc2217 {
namespace {

// The options this client takes part in: binary both ways (so that no byte is translated),
// suppress-go-ahead both ways, and COM-PORT, which only the client offers.
const telnet_telopt_t kOptions[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {kComPortOption, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

constexpr uint8_t kDtrOn = 8;
constexpr uint8_t kRtsOn = 11;
constexpr uint8_t kPurgeBoth = 3;
constexpr char kSignatureText[] = "Kestrune";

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

ComPortCodec::ComPortCodec(const LineSettings& line) : line_(line) {
    telnet_ = telnet_init(kOptions, &ComPortCodec::OnEvent, 0, this);
    if (telnet_ == nullptr) throw std::bad_alloc();
}

ComPortCodec::~ComPortCodec() { telnet_free(telnet_); }

void ComPortCodec::Start() {
    telnet_negotiate(telnet_, TELNET_WILL, kComPortOption);
    telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
    telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
}

void ComPortCodec::Receive(const uint8_t* bytes, size_t length, std::vector<uint8_t>* data) {
    for (size_t i = 0; i < length; ++i) WatchForRefusal(bytes[i]);
    data_ = data;
    telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), length);
    data_ = nullptr;
}

void ComPortCodec::SendData(const uint8_t* bytes, size_t length) {
    telnet_send(telnet_, reinterpret_cast<const char*>(bytes), length);
}

void ComPortCodec::RequestPurge() {
    if (comPort_ != ComPort::kAccepted) return;
    purgeConfirmed_ = false;
    SubOption(command::kPurgeData, {kPurgeBoth});
}

std::vector<uint8_t> ComPortCodec::TakeOutput() {
    std::vector<uint8_t> out;
    out.swap(output_);
    return out;
}

void ComPortCodec::OnEvent(telnet_t*, telnet_event_t* event, void* self) {
    static_cast<ComPortCodec*>(self)->Handle(*event);
}

void ComPortCodec::Handle(const telnet_event_t& event) {
    switch (event.type) {
        case TELNET_EV_DATA:
            if (data_ != nullptr) {
                const auto* p = reinterpret_cast<const uint8_t*>(event.data.buffer);
                data_->insert(data_->end(), p, p + event.data.size);
            }
            break;
        case TELNET_EV_SEND: {
            const auto* p = reinterpret_cast<const uint8_t*>(event.data.buffer);
            output_.insert(output_.end(), p, p + event.data.size);
            break;
        }
        case TELNET_EV_DO:
            if (event.neg.telopt == kComPortOption && comPort_ != ComPort::kAccepted) {
                comPort_ = ComPort::kAccepted;
                SendSettings();
            }
            break;
        case TELNET_EV_DONT:
            if (event.neg.telopt == kComPortOption) comPort_ = ComPort::kRefused;
            break;
        case TELNET_EV_SUBNEGOTIATION:
            if (event.sub.telopt == kComPortOption) {
                Answer(reinterpret_cast<const uint8_t*>(event.sub.buffer), event.sub.size);
            }
            break;
        case TELNET_EV_ERROR:
            Fail(std::string("broken Telnet stream: ") + event.error.msg);
            break;
        default:
            break;
    }
}

void ComPortCodec::SubOption(uint8_t code, const std::vector<uint8_t>& value) {
    std::vector<char> body;
    body.reserve(value.size() + 1);
    body.push_back(static_cast<char>(code));
    body.insert(body.end(), value.begin(), value.end());
    telnet_subnegotiation(telnet_, kComPortOption, body.data(), body.size());
}

void ComPortCodec::SendSettings() {
    const uint32_t baud = line_.baud;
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
    const uint8_t* value = body + 1;
    const size_t valueSize = size - 1;
    // The server asks for our signature with an empty one of its own.
    if (code == command::kSignature + command::kServerOffset && valueSize == 0) {
        const std::string text = kSignatureText;
        SubOption(command::kSignature, std::vector<uint8_t>(text.begin(), text.end()));
        return;
    }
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
            purgeConfirmed_ = true;
            break;
        default:
            // Control answers, line and modem state notices, flow control:
            // nothing here waits on them.
            break;
    }
}

// libtelnet settles a refused request without an event (its state goes from "want yes" to
// "no" quietly), so a DONT COM-PORT is spotted on the way in. Only commands outside
// sub-negotiations count; a doubled 0xFF is data.
void ComPortCodec::WatchForRefusal(uint8_t byte) {
    switch (scan_) {
        case Scan::kData:
            if (byte == TELNET_IAC) scan_ = Scan::kIac;
            break;
        case Scan::kIac:
            scan_ = byte == TELNET_DONT ? Scan::kDont
                    : byte == TELNET_SB ? Scan::kSub
                    : byte == TELNET_WILL || byte == TELNET_WONT || byte == TELNET_DO
                        ? Scan::kOption
                        : Scan::kData;
            break;
        case Scan::kDont:
            if (byte == kComPortOption && comPort_ == ComPort::kPending) {
                comPort_ = ComPort::kRefused;
            }
            scan_ = Scan::kData;
            break;
        case Scan::kOption:
            scan_ = Scan::kData;
            break;
        case Scan::kSub:
            if (byte == TELNET_IAC) scan_ = Scan::kSubIac;
            break;
        case Scan::kSubIac:
            scan_ = byte == TELNET_SE ? Scan::kData : Scan::kSub;
            break;
    }
}

void ComPortCodec::Fail(std::string text) {
    if (error_.empty()) error_ = std::move(text);
}

}  // namespace kes::rfc2217
