// The Telnet layer (RFC 854, 855) under Com Port Control, as bytes in and bytes out: IAC
// commands and sub-negotiations picked out of the stream, 0xFF doubled in what is sent, and the
// option negotiation by the Q method of RFC 1143, which never loops and never answers an
// answer. Debian has no Telnet library for the Windows build, and this much is all a Com Port
// client needs, so both systems use this one.
//
// Threads: one thread at a time.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kes::telnet {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250,
                  kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3;

// What the stream tells its owner.
class Events {
  public:
    virtual ~Events() = default;
    // Data bytes, 0xFF undoubled.
    virtual void OnData(const uint8_t* bytes, size_t length) = 0;
    // This side's option is now on (the peer asked with DO, or agreed to our WILL).
    virtual void OnLocalEnabled(uint8_t option) = 0;
    // This side's option is off: the peer refused our WILL or withdrew it with DONT.
    virtual void OnLocalRefused(uint8_t option) = 0;
    // A whole sub-negotiation of `option` (the bytes between IAC SB option and IAC SE).
    virtual void OnSubNegotiation(uint8_t option, const uint8_t* body, size_t length) = 0;
    // The stream cannot be read on (a sub-negotiation without end).
    virtual void OnError(const std::string& text) = 0;
};

class Stream {
  public:
    // The options this side offers itself (WILL) and lets the peer use (DO); any other is
    // declined.
    Stream(Events& events, std::vector<uint8_t> localOptions, std::vector<uint8_t> remoteOptions);

    // Bytes from the peer, in any cut.
    void Receive(const uint8_t* bytes, size_t length);
    // Asks to turn this side's option on (kWill) or the peer's (kDo); nothing when it is on or
    // already asked.
    void Request(uint8_t command, uint8_t option);
    // Data, every 0xFF doubled.
    void SendData(const uint8_t* bytes, size_t length);
    // IAC SB option body IAC SE, every 0xFF of the body doubled.
    void SendSubNegotiation(uint8_t option, const std::vector<uint8_t>& body);
    // What has to go to the peer, in order; empties the buffer.
    std::vector<uint8_t> TakeOutput();

  private:
    enum class Q : uint8_t { kNo, kYes, kWantNo, kWantYes };
    enum class State { kData, kIac, kOption, kSubOption, kSubData, kSubIac };

    void Negotiate(uint8_t command, uint8_t option);
    void Send3(uint8_t command, uint8_t option);
    void AddToSub(uint8_t byte);
    bool Offered(const std::vector<uint8_t>& list, uint8_t option) const;

    // A sub-negotiation longer than this is a broken stream, not something to buffer.
    static constexpr size_t kMaxSubNegotiation = 4096;

    Events& events_;
    std::vector<uint8_t> localOptions_;
    std::vector<uint8_t> remoteOptions_;
    std::array<Q, 256> us_{};
    std::array<Q, 256> him_{};
    State state_ = State::kData;
    uint8_t command_ = 0;
    uint8_t subOption_ = 0;
    std::vector<uint8_t> sub_;
    std::vector<uint8_t> output_;
    bool broken_ = false;
};

}  // namespace kes::telnet
