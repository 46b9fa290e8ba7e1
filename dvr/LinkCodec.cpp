/*
 * Turns the messages of the DVR link into byte frames and back. A frame is a header of version,
 * type and payload length, followed by the payload; numbers go high byte first. The Make functions
 * fill a Message, Encode checks and writes it, and a Decoder collects received bytes through Feed
 * and hands out messages through Next until Finish closes the stream. Both directions share
 * KnownType and SizeFits, so they accept the same types and sizes for a given version. The
 * decoder's first error is final: after it, Feed ignores input and Next returns nothing.
 */
#include "dvr/LinkCodec.h"

#include <algorithm>

namespace kes::link {
namespace {

// The magic, then the lowest and the highest version offered.
constexpr size_t kHelloSize = kMagic.size() + 2;
// Before version 3: four bytes of code and one closing flag.
constexpr size_t kErrorSize = 5;
// From version 3: code, closing, retry after (ms), then the cause to the payload's end.
constexpr size_t kErrorDetailSize = 9;
// Five 32-bit fields: the port number and the four line parameters.
constexpr size_t kOpenPortSize = 20;
constexpr size_t kPortOpenedSize = 4;

// The type may be a raw byte from the wire that matches no enumerator; it then falls past the
// switch and is refused. A new message type must be added here, in SizeFits, in ParsePayload and
// in Encode.
bool KnownType(uint8_t type, uint8_t version) {
    switch (static_cast<MsgType>(type)) {
        case MsgType::AuthDevice:
        case MsgType::DeviceCredential:
            return version >= kDeviceCredentialVersion;
        case MsgType::Hello:
        case MsgType::Error:
        case MsgType::Ping:
        case MsgType::AuthStart:
        case MsgType::AuthChallenge:
        case MsgType::AuthProof:
        case MsgType::AuthOk:
        case MsgType::OpenPort:
        case MsgType::PortOpened:
        case MsgType::ClosePort:
        case MsgType::PortClosed:
        case MsgType::Data:
        case MsgType::Logout:
        case MsgType::RecordQuery:
        case MsgType::RecordPart:
            return true;
    }
    return false;
}

// ParsePayload reads at fixed offsets without looking at the size again, so the lower bounds here
// are what keep its reads inside the payload.
bool SizeFits(MsgType type, size_t size, uint8_t version) {
    switch (type) {
        case MsgType::Hello:
            return size == kHelloSize;
        case MsgType::Error:
            if (version < kErrorDetailVersion) return size == kErrorSize;
            return size >= kErrorDetailSize && size <= kErrorDetailSize + kMaxCauseText;
        case MsgType::Ping:
        case MsgType::ClosePort:
        case MsgType::PortClosed:
        case MsgType::Logout:
            return size == 0;
        case MsgType::AuthStart:
        case MsgType::AuthChallenge:
        case MsgType::AuthProof:
        case MsgType::AuthOk:
            return size >= 1 && size <= kMaxAuthText;
        case MsgType::AuthDevice:
        case MsgType::DeviceCredential:
            return version >= kDeviceCredentialVersion && size >= 1 && size <= kMaxDeviceCredential;
        case MsgType::OpenPort:
            return size == kOpenPortSize;
        case MsgType::PortOpened:
            return size == kPortOpenedSize;
        case MsgType::Data:
            return size >= 1 && size <= kMaxDataLength;
        case MsgType::RecordQuery:
            return size >= 1 && size <= kMaxRecordQuery;
        case MsgType::RecordPart:
            // The extra byte is the flag for the last part. A size of 1 is that flag alone, so an
            // empty part can still end a reply.
            return size >= 1 && size <= kMaxRecordPart + 1;
    }
    return false;
}

// High byte first: 0x01020304 is written as 01 02 03 04.
void Put32(std::vector<uint8_t>& out, uint32_t v) {
    out.push_back(static_cast<uint8_t>(v >> 24));
    out.push_back(static_cast<uint8_t>(v >> 16));
    out.push_back(static_cast<uint8_t>(v >> 8));
    out.push_back(static_cast<uint8_t>(v));
}

// Each of the upper bytes is widened before its shift; as a plain int, a first byte of 0x80 or
// more would be shifted into the sign bit. The caller must have four readable bytes at p.
uint32_t Get32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

// Fills the typed fields from a payload whose size already fits the type; false when a field
// holds a value the type does not allow.
bool ParsePayload(Message& m, const uint8_t* p, size_t size) {
    switch (m.type) {
        case MsgType::Hello:
            if (!std::equal(kMagic.begin(), kMagic.end(), p)) return false;
            m.minVersion = p[kMagic.size()];
            m.maxVersion = p[kMagic.size() + 1];
            // Version 0 is refused, which leaves 0 free as CommonVersion's answer for no common
            // version.
            return m.minVersion >= 1 && m.minVersion <= m.maxVersion;
        case MsgType::Error:
            m.code = Get32(p);
            // Only 0 and 1 are allowed for the flag, so any other value makes the frame bad
            // instead of counting as true.
            if (p[4] > 1) return false;
            m.closing = p[4] == 1;
            // The size alone tells the two forms apart, since SizeFits has already tied it to the
            // version. In the short form retryAfterMs and cause keep their defaults.
            if (size >= kErrorDetailSize) {
                m.retryAfterMs = Get32(p + 5);
                // The cause has no length field of its own: a payload of 14 bytes carries a cause
                // of 5, one of 9 an empty cause.
                m.cause.assign(reinterpret_cast<const char*>(p) + kErrorDetailSize,
                               size - kErrorDetailSize);
            }
            return true;
        case MsgType::OpenPort:
            // Encode sends these signed fields as their unsigned bit patterns, so the cast back
            // restores negative values: FFFFFFFF is -1.
            m.port.PortNumber = static_cast<int32_t>(Get32(p));
            m.port.LineParam1 = static_cast<int32_t>(Get32(p + 4));
            m.port.LineParam2 = static_cast<int32_t>(Get32(p + 8));
            m.port.LineParam3 = static_cast<int32_t>(Get32(p + 12));
            m.port.LineParam4 = static_cast<int32_t>(Get32(p + 16));
            return true;
        case MsgType::PortOpened:
            m.port.PortNumber = static_cast<int32_t>(Get32(p));
            return true;
        case MsgType::AuthStart:
        case MsgType::AuthChallenge:
        case MsgType::AuthProof:
        case MsgType::AuthOk:
        case MsgType::AuthDevice:
        case MsgType::DeviceCredential:
        case MsgType::Data:
        case MsgType::RecordQuery:
            m.bytes.assign(p, p + size);
            return true;
        case MsgType::RecordPart:
            if (p[0] > 1) return false;
            m.last = p[0] == 1;
            m.bytes.assign(p + 1, p + size);
            return true;
        case MsgType::Ping:
        case MsgType::ClosePort:
        case MsgType::PortClosed:
        case MsgType::Logout:
            return true;
    }
    return false;
}

}  // namespace

Message MakeHello(uint8_t lowest, uint8_t highest) {
    Message m = MakeSimple(MsgType::Hello);
    m.minVersion = lowest;
    m.maxVersion = highest;
    return m;
}

// The cause may be of any length here; Encode shortens it, or leaves it out for versions without
// error details.
Message MakeError(uint32_t code, bool closing, uint32_t retryAfterMs, std::string cause) {
    Message m = MakeSimple(MsgType::Error);
    m.code = code;
    m.closing = closing;
    m.retryAfterMs = retryAfterMs;
    m.cause = std::move(cause);
    return m;
}

uint8_t CommonVersion(uint8_t lowestA, uint8_t highestA, uint8_t lowestB, uint8_t highestB) {
    const uint8_t highest = std::min(highestA, highestB);
    return highest >= std::max(lowestA, lowestB) ? highest : 0;
}

Message MakeSimple(MsgType type) {
    Message m;
    m.type = type;
    return m;
}

Message MakeAuth(MsgType type, std::string_view text) {
    Message m = MakeSimple(type);
    m.bytes.assign(text.begin(), text.end());
    return m;
}

Message MakeOpenPort(const SerialSettings& settings) {
    Message m = MakeSimple(MsgType::OpenPort);
    m.port = settings;
    return m;
}

// Uses only the port number of the settings; Encode sends no line parameters for this type.
Message MakePortOpened(int32_t portNumber) {
    Message m = MakeSimple(MsgType::PortOpened);
    m.port.PortNumber = portNumber;
    return m;
}

// Copies the bytes without checking the length. Encode refuses a message that is empty or longer
// than kMaxDataLength, so longer data must be split by the caller.
Message MakeData(const uint8_t* data, size_t length) {
    Message m = MakeSimple(MsgType::Data);
    m.bytes.assign(data, data + length);
    return m;
}

Message MakeRecordQuery(std::string_view json) {
    Message m = MakeSimple(MsgType::RecordQuery);
    m.bytes.assign(json.begin(), json.end());
    return m;
}

Message MakeRecordPart(std::string_view text, bool last) {
    Message m = MakeSimple(MsgType::RecordPart);
    m.bytes.assign(text.begin(), text.end());
    m.last = last;
    return m;
}

// Returns nullopt for a type this version does not have, a Hello with an impossible version range,
// or a payload of the wrong size.
std::optional<std::vector<uint8_t>> Encode(const Message& m, uint8_t version) {
    if (!KnownType(static_cast<uint8_t>(m.type), version)) return std::nullopt;
    std::vector<uint8_t> payload;
    switch (m.type) {
        case MsgType::Hello:
            // The same range rule as in ParsePayload, so no Hello goes out that the decoder would
            // reject.
            if (m.minVersion < 1 || m.minVersion > m.maxVersion) return std::nullopt;
            payload.assign(kMagic.begin(), kMagic.end());
            payload.push_back(m.minVersion);
            payload.push_back(m.maxVersion);
            break;
        case MsgType::Error:
            Put32(payload, m.code);
            payload.push_back(m.closing ? 1 : 0);
            // An older peer expects exactly the five-byte form, so the wait and the cause are
            // dropped for it without an error.
            if (version >= kErrorDetailVersion) {
                Put32(payload, m.retryAfterMs);
                payload.insert(payload.end(), m.cause.begin(),
                               m.cause.begin() + static_cast<std::ptrdiff_t>(
                                                     std::min(m.cause.size(), kMaxCauseText)));
            }
            break;
        case MsgType::OpenPort:
            Put32(payload, static_cast<uint32_t>(m.port.PortNumber));
            Put32(payload, static_cast<uint32_t>(m.port.LineParam1));
            Put32(payload, static_cast<uint32_t>(m.port.LineParam2));
            Put32(payload, static_cast<uint32_t>(m.port.LineParam3));
            Put32(payload, static_cast<uint32_t>(m.port.LineParam4));
            break;
        case MsgType::PortOpened:
            Put32(payload, static_cast<uint32_t>(m.port.PortNumber));
            break;
        case MsgType::AuthStart:
        case MsgType::AuthChallenge:
        case MsgType::AuthProof:
        case MsgType::AuthOk:
        case MsgType::AuthDevice:
        case MsgType::DeviceCredential:
        case MsgType::Data:
        case MsgType::RecordQuery:
            payload = m.bytes;
            break;
        case MsgType::RecordPart:
            payload.push_back(m.last ? 1 : 0);
            payload.insert(payload.end(), m.bytes.begin(), m.bytes.end());
            break;
        case MsgType::Ping:
        case MsgType::ClosePort:
        case MsgType::PortClosed:
        case MsgType::Logout:
            break;
    }
    // Must come before the header is written: the length has two bytes there, and a larger size
    // would lose its upper bits.
    if (!SizeFits(m.type, payload.size(), version)) return std::nullopt;
    std::vector<uint8_t> out;
    out.reserve(kHeaderSize + payload.size());
    // A Hello carries a fixed frame version because it is what the two sides settle the link
    // version with; Next expects the same exception.
    out.push_back(m.type == MsgType::Hello ? kHelloFrameVersion : version);
    out.push_back(static_cast<uint8_t>(m.type));
    // A payload of 300 bytes gives the length bytes 1 and 44.
    out.push_back(static_cast<uint8_t>(payload.size() >> 8));
    out.push_back(static_cast<uint8_t>(payload.size()));
    out.insert(out.end(), payload.begin(), payload.end());
    return out;
}

void Decoder::Feed(const uint8_t* data, size_t length) {
    if (error_ != 0 || length == 0) return;
    // When everything has been read, the buffer is emptied without moving any bytes. Otherwise the
    // unread tail stays and the new bytes join it.
    if (start_ > 0 && start_ == buffer_.size()) {
        buffer_.clear();
        start_ = 0;
    }
    buffer_.insert(buffer_.end(), data, data + length);
}

// One Feed may bring several frames, or only part of one, so call this until it returns nullopt.
// That means either that more bytes are needed or that error_ is set.
std::optional<Message> Decoder::Next() {
    if (error_ != 0) return std::nullopt;
    const size_t available = buffer_.size() - start_;
    if (available < kHeaderSize) {
        // Keep only the unread tail, so the buffer does not grow across reads.
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
        return std::nullopt;
    }
    // Points into buffer_ and is invalid once the buffer is erased or grows; the message returned
    // holds copies.
    const uint8_t* h = buffer_.data() + start_;
    if (h[0] != (h[1] == static_cast<uint8_t>(MsgType::Hello) ? kHelloFrameVersion : version_)) {
        error_ = packet::kBadVersion;
        return std::nullopt;
    }
    // Comes after the version check because the set of known types depends on the version.
    if (!KnownType(h[1], version_)) {
        error_ = packet::kUnknownType;
        return std::nullopt;
    }
    const size_t size = (size_t{h[2]} << 8) | h[3];
    if (size > kMaxPayload) {
        error_ = packet::kOversized;
        return std::nullopt;
    }
    Message m = MakeSimple(static_cast<MsgType>(h[1]));
    // Judged from the header alone, before the payload has arrived, so a frame of impossible size
    // fails at once instead of being waited for.
    if (!SizeFits(m.type, size, version_)) {
        error_ = packet::kBadPayload;
        return std::nullopt;
    }
    // With a length of 10 and only 9 payload bytes present, the header stays in the buffer too and
    // is read again on the next call.
    if (available < kHeaderSize + size) {
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(start_));
        start_ = 0;
        return std::nullopt;
    }
    if (!ParsePayload(m, h + kHeaderSize, size)) {
        error_ = packet::kBadPayload;
        return std::nullopt;
    }
    // Moves on only after a good parse; the bytes passed over are removed by a later Feed or Next.
    start_ += kHeaderSize + size;
    return m;
}

// Bytes left at the end of the stream mean a frame was cut off. An earlier error is kept, as it
// came first.
uint32_t Decoder::Finish() {
    if (error_ == 0 && Buffered() > 0) error_ = packet::kTruncated;
    return error_;
}

}  // namespace kes::link
