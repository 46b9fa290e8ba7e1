// A simulated RS-485 bus with one or more cameras of the family. Bytes written by the bus
// master go in through Receive(); what the cameras answer comes out through the transmit
// callback, synchronously, in order. Not thread-safe: one owner thread feeds it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kes::camsim {

// How the version text is laid out (the three forms the program reads).
enum class VersionForm { A, B, N };

// The longest delay a camera may be given, in ms (ten minutes).
constexpr uint32_t kMaxReplyDelayMs = 600000;

// How late one answer comes: drawn evenly from minMs to maxMs (a fixed delay when equal).
struct DelayRange {
    uint32_t minMs = 0;
    uint32_t maxMs = 0;
    bool operator==(const DelayRange&) const = default;
};

// How late a camera gives one kind of answer: its answers of that kind take the turns in
// order, the last turn holding for every answer after it. No turns: at once. A real camera
// answers within the pause the program keeps after each frame, but not necessarily at once.
using ReplyDelay = std::vector<DelayRange>;
constexpr size_t kMaxDelayTurns = 64;

struct CameraConfig {
    uint8_t id = 1;         // RS485 ID
    char typeLetter = 'B';  // 'B', 'M', 'D', 'S', or 0 for none
    VersionForm form = VersionForm::A;
    std::string mainVersion = "1.2.3";
    std::string loaderVersion = "1.0.4";
    // The main version it reports once it has taken a whole main image (at 0x4000), as a
    // camera does after its upgrade; empty: the version stays.
    std::string nextVersion;
    uint8_t modelVariant = 0;  // answered to 90 60
    uint8_t hwVersion = 1;     // answered to 90 40
    uint8_t lensEtc = 0x10;    // answered to 90 50
    bool silent = false;       // never answers (a dead or absent camera)
    std::optional<std::array<uint8_t, 2>> expectedModelCode;  // refuse a trailer without it
    uint32_t maxImageLength = 0xFFFFFF;                       // a longer header is refused with 'D'
    // Start addresses the camera takes (the family's three unless a model takes fewer, such as
    // one without the loader upgrade at 0x0); another is refused with 'D'.
    std::vector<uint32_t> startAddresses{0x4000, 0x0, 0x2C000};
    // A camera that answers late, per kind of answer: the version text (90 20), the download's
    // acknowledgements and refusals, the service replies (90 60, 90 40, 90 50). Where the
    // bus's owner takes late answers (SetLateTransmit), on the bus's clock (SetClock).
    ReplyDelay versionDelay;
    ReplyDelay ackDelay;
    ReplyDelay serviceDelay;
    // A slow camera: the address frame and the trailer answered this many ms late; above 0,
    // instead of ackDelay's turn (which they still take).
    uint32_t addressReplyDelayMs = 0;
    uint32_t trailerReplyDelayMs = 0;
    // Refuses what a real camera would: the trailer length and model code of its type, the
    // start address of each file's role, blocks of at most 1024 bytes at least 900 ms apart,
    // and as many files as handshake 3 announced.
    bool strict = false;
};

// One file as the camera received it in a download.
struct ReceivedImage {
    uint32_t startAddress = 0;
    uint32_t declaredLength = 0;
    std::vector<uint8_t> bytes;
    std::vector<uint8_t> trailer;
    bool accepted = false;  // checksum (and model code) matched
};

struct CameraRecord {
    CameraConfig config;  // as configured, with the values that 90 66, 90 44 and 90 55 set
    std::vector<ReceivedImage> images;            // in order of arrival, across downloads
    std::vector<std::array<uint8_t, 7>> osdKeys;  // OSD and other plain command frames seen
    uint32_t versionRequests = 0;
};

// What the line between the program's adapter and the cameras does besides carrying bytes: a
// site's bus is rarely clean. Every field off by default (a clean bus).
struct LineConditions {
    // A 2-wire adapter without receiver switching: every byte the program sends comes back to
    // it, before any answer, as it was on the wire.
    bool echo = false;
    // Bytes of line noise (ringing, a transceiver turning round) before each answer. Drawn
    // from the bytes that cannot begin an answer of the family (never FF, 0F, a digit or a type
    // letter):
    // noise that looks like an answer's start cannot be told from one by anybody.
    uint32_t noiseBytes = 0;
    // Bytes before each answer drawn from those an answer is made of (digits, '.', the type
    // letters): noise that can begin an answer, which only the answer's whole form tells apart.
    uint32_t lookalikeBytes = 0;
    // Bytes of such noise after each answer.
    uint32_t trailingBytes = 0;
    // Each answer comes in two parts, the second this many ms after the first (0: whole).
    uint32_t splitGapMs = 0;
    // The adapter's echo comes this many ms late, after an answer given at once (a slow adapter
    // or device server); with echo.
    uint32_t lateEchoMs = 0;
    // Something else drives the bus while the program sends its byte number N (counted from
    // 1 over the whole connection): that byte is garbled on the wire, so the cameras and the
    // echo hear another. 0: never.
    uint64_t collideAtByte = 0;
    // The line goes away (an adapter pulled out) once the program has sent this many bytes:
    // the cameras hear nothing more and nothing more comes back. 0: never.
    uint64_t dropAfterBytes = 0;
    bool operator==(const LineConditions&) const = default;
};
constexpr uint32_t kMaxNoiseBytes = 64;

// Memory bounds of a long-running simulator: the oldest images and frames go first.
constexpr size_t kMaxKeptImageBytes = 64u << 20;  // per camera; the newest image always stays
constexpr size_t kMaxKeptFrames = 4096;           // per camera

class CameraBus {
  public:
    explicit CameraBus(std::vector<CameraConfig> cameras);
    ~CameraBus();
    void SetTransmit(std::function<void(const uint8_t*, size_t)> transmit);
    // Takes the answers a camera gives late, with their delay from the time of the bytes that
    // asked for them, to send once it has passed. Without it they go out at once. A camera's
    // answers keep their order: one never falls due before an earlier one of the same camera.
    void SetLateTransmit(std::function<void(const uint8_t*, size_t, uint32_t delayMs)> transmit);
    // The time in ms that delays are counted from and strict cameras measure block pacing
    // with; the steady clock unless set (a test's virtual clock, say).
    void SetClock(std::function<uint64_t()> nowMs);
    // Called for every breach a strict camera found: camera id and the rule, in words.
    void SetBreachSink(std::function<void(uint8_t id, const std::string& rule)> sink);
    // Called once per finished image (trailer received), after its reply went out.
    void SetImageSink(std::function<void(uint8_t id, const ReceivedImage&)> sink);
    // Called once per service command a camera executed (model, info and their setters, the
    // 7E image commands), after its reply, if any, went out.
    void SetCommandSink(std::function<void(uint8_t id, const std::array<uint8_t, 7>&)> sink);
    // How the line behaves (a clean bus unless set); resets its byte count and brings a line
    // that went away back.
    void SetLine(const LineConditions& line);
    const LineConditions& Line() const;
    // Called once when the line goes away (LineConditions::dropAfterBytes).
    void SetLineGoneSink(std::function<void()> sink);
    bool LineGone() const;
    // Bytes the program wrote on the line.
    void Receive(const uint8_t* data, size_t length);
    // Ends every download in progress, dropping a partly received image: for when the line has
    // gone quiet or was closed mid-transfer, so the cameras read frames again.
    void AbortTransfers();
    // A snapshot of what the camera with this ID has seen; nullptr when there is none.
    const CameraRecord* Find(uint8_t id) const;

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace kes::camsim
