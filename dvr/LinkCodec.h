// Messages of the link between the DVR serial-port control and the DVR (docs/dvr-link.md), and
// their wire form: a 4-byte header (version, type, 16-bit big-endian payload length) and the
// payload. Toolkit-free; malformed input is reported as a packet error code, never thrown.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dvr/SerialPortCtrl.h"

namespace kes::link {

// The newest protocol version this build speaks. Inside TLS it speaks 2 to 4 (3: an Error may
// say when to try again and why; 4: a device's credential before the login, and a new one
// after it); the two sides take the highest both speak. Version 1 was the link without TLS; a
// DVR may still serve it to old clients when its configuration allows.
constexpr uint8_t kVersion = 4;
constexpr uint8_t kLowestTlsVersion = 2;
constexpr uint8_t kPlainVersion = 1;
// The first version whose Error carries a retry time and a cause.
constexpr uint8_t kErrorDetailVersion = 3;
// The first version with the device credential's messages (AuthDevice, DeviceCredential).
constexpr uint8_t kDeviceCredentialVersion = 4;
// Longest device credential text.
constexpr size_t kMaxDeviceCredential = 128;
// Hello is always framed as version 1, so that any two versions can meet on it.
constexpr uint8_t kHelloFrameVersion = 1;
constexpr size_t kHeaderSize = 4;
// No payload is longer: a peer that announces more is dropped before anything is buffered.
constexpr size_t kMaxPayload = 2048;
// Bytes of serial data one Data message carries (SendData takes 1..1024).
constexpr size_t kMaxDataLength = 1024;
// Longest login (SCRAM) message text.
constexpr size_t kMaxAuthText = 1024;
// Longest query of the DVR's record, and the text one RecordPart carries at most.
constexpr size_t kMaxRecordQuery = 1024;
constexpr size_t kMaxRecordPart = kMaxPayload - 1;
// Longest cause text of an Error (version 3).
constexpr size_t kMaxCauseText = 512;
// Opens every Hello, so that a peer speaking something else is known at once.
constexpr std::array<uint8_t, 8> kMagic = {'K', 'E', 'S', 'T', 'R', 'U', 'N', 'E'};

enum class MsgType : uint8_t {
    Hello = 0x01,             // both ways, first message: magic, lowest and highest version
    Error = 0x02,             // both ways: an error code, and whether the sender now closes
    Ping = 0x03,              // both ways: keeps an idle link alive
    AuthStart = 0x10,         // client: SCRAM client-first-message
    AuthChallenge = 0x11,     // DVR: SCRAM server-first-message
    AuthProof = 0x12,         // client: SCRAM client-final-message
    AuthOk = 0x13,            // DVR: SCRAM server-final-message
    AuthDevice = 0x14,        // client, from version 4, before AuthStart: its device's credential
    DeviceCredential = 0x15,  // DVR, from version 4, after AuthOk: a credential for the device
    OpenPort = 0x20,          // client: PortNumber, LineParam1..4
    PortOpened = 0x21,        // DVR: PortNumber
    ClosePort = 0x22,         // client
    PortClosed = 0x23,        // DVR
    Data = 0x30,              // both ways: 1..1024 bytes of the serial line
    Logout = 0x40,            // client
    RecordQuery = 0x50,       // client, logged in: what of the DVR's record to read (JSON text)
    RecordPart = 0x51,        // DVR: a piece of the answer (JSON text), the last one marked
};

struct Message {
    MsgType type = MsgType::Ping;
    uint8_t minVersion = kVersion;  // Hello
    uint8_t maxVersion = kVersion;  // Hello
    uint32_t code = 0;              // Error
    bool closing = false;           // Error: the sender closes the connection after it
    uint32_t retryAfterMs = 0;      // Error (version 3): try again after this long; 0: no advice
    std::string cause;              // Error (version 3): why, in the sender's words; may be empty
    SerialSettings port;            // OpenPort: all five; PortOpened: PortNumber
    std::vector<uint8_t> bytes;     // Data: the bytes; Auth*, Record*: the text; the device
                                    // credential's text
    bool last = false;              // RecordPart: the answer ends with this piece

    std::string_view Text() const {
        return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
    }
};

Message MakeHello(uint8_t lowest = kLowestTlsVersion, uint8_t highest = kVersion);
// retryAfterMs and cause go on the wire from version 3 on; older versions carry the code only.
Message MakeError(uint32_t code, bool closing, uint32_t retryAfterMs = 0, std::string cause = {});
Message MakeSimple(MsgType type);                       // Ping, ClosePort, PortClosed, Logout
Message MakeAuth(MsgType type, std::string_view text);  // also AuthDevice, DeviceCredential
Message MakeOpenPort(const SerialSettings& settings);
Message MakePortOpened(int32_t portNumber);
Message MakeData(const uint8_t* data, size_t length);
Message MakeRecordQuery(std::string_view json);
Message MakeRecordPart(std::string_view text, bool last);

// Packet error codes of ErrorOccurred, one per kind of malformed input.
namespace packet {
constexpr uint32_t kBadVersion = 0x01000000;   // header version is not one we speak
constexpr uint32_t kUnknownType = 0x02000000;  // header type is not a message of the protocol
constexpr uint32_t kOversized = 0x04000000;    // payload length above kMaxPayload
constexpr uint32_t kBadPayload = 0x08000000;   // payload does not fit its message type
constexpr uint32_t kTruncated = 0x10000000;    // the stream ended inside a message
}  // namespace packet

// Content error codes: a message that was well formed but is refused.
namespace content {
// Wrong user ID or password (one answer for both), or a DVR that cannot prove it holds the
// password's verifier.
constexpr uint32_t kLoginRefused = 1;
constexpr uint32_t kNoCommonVersion = 2;  // the Hellos share no protocol version
constexpr uint32_t kOutOfOrder = 3;       // a message the receiver's state does not allow now
constexpr uint32_t kBadLoginMessage = 4;  // a SCRAM message that breaks SCRAM's rules
// Too many failed logins from the client's address (or in all): the proof is not looked at.
// From version 3 the Error says when a login may be tried again.
constexpr uint32_t kLoginThrottled = 5;
}  // namespace content

// The causes of a throttled login (version 3): the client's address has failed, or the DVR's
// budget of failed logins over all addresses is spent (others' failures, not the client's).
constexpr const char* kThrottledAddressCause = "too many failed logins from this address";
constexpr const char* kThrottledBudgetCause =
    "too many failed logins on the DVR lately, not from this address";

// The version two peers speak, from the ranges their Hellos name; 0 when they share none.
uint8_t CommonVersion(uint8_t lowestA, uint8_t highestA, uint8_t lowestB, uint8_t highestB);

// Waits of the link. Once logged in, both sides send a Ping every keepaliveMs and drop the
// link when they have heard nothing for idleTimeoutMs; connect, greeting and login together
// must finish within loginTimeoutMs. The login's share of it is mostly the client's PBKDF2
// (a quarter of a second of one core at 600,000 iterations): 16 clients at once on a busy
// 2-core machine, or a build with sanitizers, need many times that.
struct Timings {
    uint32_t loginTimeoutMs = 30000;
    uint32_t keepaliveMs = 10000;
    uint32_t idleTimeoutMs = 30000;
};

// The wire form of a message; nullopt when the message breaks the protocol's limits (Data
// outside 1..1024 bytes, an empty or too long login text, an unknown type). An Error's cause is
// cut to kMaxCauseText bytes.
// Messages other than Hello carry `version` in their header.
std::optional<std::vector<uint8_t>> Encode(const Message& message, uint8_t version = kVersion);

// Cuts a byte stream into messages. Feed what one read brought, then take messages with
// Next() until it returns nothing; so the buffer never holds more than one read and one
// partial message. The first malformed message stops the decoder for good: Error() then
// tells the packet error code, and the connection has to be dropped.
class Decoder {
  public:
    // Takes Hello framed as version 1 and every other message framed as `version`.
    explicit Decoder(uint8_t version = kLowestTlsVersion) : version_(version) {}
    void SetVersion(uint8_t version) { version_ = version; }
    void Feed(const uint8_t* data, size_t length);
    std::optional<Message> Next();
    uint32_t Error() const { return error_; }
    // At the end of the stream: kTruncated when part of a message is left, else Error().
    uint32_t Finish();
    size_t Buffered() const { return buffer_.size() - start_; }

  private:
    uint8_t version_;
    std::vector<uint8_t> buffer_;
    size_t start_ = 0;
    uint32_t error_ = 0;
};

}  // namespace kes::link
