/*
 * Feeds command frames and firmware images to a simulated camera bus and compares its answers and
 * its per-camera records. A download runs through three handshake frames, then for each file a
 * length header, a start address, the raw image and a trailer; bytes are read as frames or as
 * image depending on how far this has come, so order matters. Answers arrive through callbacks set
 * before the bytes are fed, and two benches collect them, one for content and one for delays. The
 * later tests add line faults, several cameras and a strict camera that names the rule a sender
 * broke.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <numeric>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camera/CommandFrame.h"
#include "camsim/CameraBus.h"
#include "camsim/CameraDescription.h"

namespace kes::camsim {
namespace {

using Bytes = std::vector<uint8_t>;

// A frame has seven bytes: 0xFF, ID, two command bytes, two data bytes and the low byte of the sum
// of the five before it. Frame(1, 0x90, 0x20) ends in 0xB1.
Bytes Frame(uint8_t id, uint8_t cmd1, uint8_t cmd2, uint8_t data1 = 0, uint8_t data2 = 0) {
    const auto f = BuildCommandFrame(id, cmd1, cmd2, data1, data2);
    return Bytes(f.begin(), f.end());
}

// Spreads a 24-bit value, high byte first, over the second command byte and both data bytes:
// 0x2C000 goes out as 0x02, 0xC0, 0x00. Bits above the 24th are cut off.
Bytes Frame24(uint8_t id, uint8_t cmd1, uint32_t value) {
    return Frame(id, cmd1, uint8_t(value >> 16), uint8_t(value >> 8), uint8_t(value));
}

// The checksum leaves out the 0xFF and wraps at a byte, so Reply(1, 0xFF) ends in 0x00.
Bytes Reply(uint8_t id, uint8_t data) { return {0xFF, id, data, uint8_t(id + data)}; }

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const auto& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

Bytes Text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// The start value 0u makes the addition run in unsigned, not in bytes; only the final result is
// cut to its low byte, which is what a trailer carries.
uint8_t Sum(const Bytes& b) { return uint8_t(std::accumulate(b.begin(), b.end(), 0u)); }

constexpr uint8_t kAck = 0x06;
constexpr uint8_t kRefused = 'D';

// A bus whose answers are collected; input is fed in odd-sized chunks so that frames, image
// and trailer are split at every kind of boundary.
struct Bench {
    // The callback holds this, so a Bench must stay where it was built; a copy or move would leave
    // the bus writing to the old one. It is set in the body, when out already exists.
    explicit Bench(std::vector<CameraConfig> cameras) : bus(std::move(cameras)) {
        bus.SetTransmit([this](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); });
    }
    // Goes through the chunk sizes in turn and starts from the first again on each call. The 1 and
    // 6 split the first frame behind its 0xFF, and 1021 is long enough to span several frames.
    // What came back is swapped out, so a call returns only the answers to its own bytes.
    Bytes Feed(const Bytes& in) {
        static constexpr size_t kChunks[] = {1, 6, 13, 2, 1021, 7, 3};
        size_t at = 0;
        for (size_t i = 0; at < in.size(); ++i) {
            // The last chunk is cut to what is left, so reading does not run past the input.
            const size_t n = std::min(kChunks[i % std::size(kChunks)], in.size() - at);
            bus.Receive(in.data() + at, n);
            at += n;
        }
        Bytes answered;
        answered.swap(out);
        return answered;
    }
    CameraBus bus;
    Bytes out;
};

CameraConfig Camera(uint8_t id, char letter = 'B') {
    CameraConfig c;
    c.id = id;
    c.typeLetter = letter;
    return c;
}

// An image that holds 0xFF bytes and, inside, bytes that look like frames to this camera.
Bytes Image(size_t length, uint8_t seed) {
    // 37 is odd, so 256 bytes in a row run through all byte values once, 0xFF among them. The seed
    // shifts the pattern, which keeps two images from being alike.
    Bytes image(length);
    for (size_t i = 0; i < length; ++i) image[i] = uint8_t(i * 37 + seed);
    const Bytes decoys = Cat({Frame(1, 0x90, 0x20), Frame24(1, 'X', 5), Frame(1, 0x90, 0x10)});
    // The three decoy frames take 21 bytes from position 100, so only images longer than 121 bytes
    // have them; those of 40 or 50 bytes are plain pattern. They are addressed to camera 1.
    if (length > 100 + decoys.size()) std::copy(decoys.begin(), decoys.end(), image.begin() + 100);
    return image;
}

// The third frame announces how many files follow. The session ends after that many trailers, so
// the number has to match the file streams sent behind it.
Bytes Handshake(uint8_t id, uint8_t files) {
    return Cat({Frame(id, 0x90, 0x10), Frame(id, 0x90, 0x30), Frame(id, 'H', files)});
}

// Header and address are frames, but image and trailer follow as bare bytes. Only the length in
// the header tells the camera where the image stops.
Bytes FileStream(uint8_t id, uint32_t address, const Bytes& image, const Bytes& trailer) {
    return Cat(
        {Frame24(id, 'X', uint32_t(image.size())), Frame24(id, 'h', address), image, trailer});
}

struct TrailerCase {
    const char* name;
    char letter;
    std::optional<std::array<uint8_t, 2>> expected;  // model code the camera insists on
    Bytes modelCode;                                 // sent after the sum; empty: 1-byte trailer
    // Added to the right sum before it is sent: 0 keeps the trailer valid, 1 makes it wrong by
    // one.
    uint8_t sumError;
    bool accepted;
};

// Sends two files in one session and expects nine replies: three for the handshake, then one each
// for header, address and trailer of both files. A refused firmware does not end the session, so
// the loader's header and address are still acknowledged.
TEST(CameraBus, ReceivesFirmwareAndLoaderByteForByte) {
    const TrailerCase cases[] = {
        {"type B, one-byte trailer", 'B', std::nullopt, {}, 0, true},
        {"type B, bad checksum", 'B', std::nullopt, {}, 1, false},
        {"type M, model code as expected",
         'M',
         std::array<uint8_t, 2>{0x11, 0x00},
         {0x11, 0x00},
         0,
         true},
        {"type M, other model code",
         'M',
         std::array<uint8_t, 2>{0x11, 0x00},
         {0x12, 0x00},
         0,
         false},
        {"no type letter, any model code", 0, std::nullopt, {0xFF, 0xFF}, 0, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig config = Camera(1, c.letter);
        config.expectedModelCode = c.expected;
        Bench bench({config});
        const Bytes firmware = Image(2500, 11);
        const Bytes loader = Image(300, 200);
        // Computed per image, since firmware and loader differ in their sums while sharing the
        // model code.
        auto trailer = [&](const Bytes& image) {
            return Cat({{uint8_t(Sum(image) + c.sumError)}, c.modelCode});
        };
        const uint8_t final = c.accepted ? kAck : kRefused;

        EXPECT_EQ(
            bench.Feed(Cat({Handshake(1, 2), FileStream(1, 0x4000, firmware, trailer(firmware)),
                            FileStream(1, 0x2C000, loader, trailer(loader))})),
            Cat({Reply(1, kAck), Reply(1, kAck), Reply(1, kAck),      // handshake
                 Reply(1, kAck), Reply(1, kAck), Reply(1, final),     // firmware
                 Reply(1, kAck), Reply(1, kAck), Reply(1, final)}));  // loader

        const CameraRecord* record = bench.bus.Find(1);
        // Stops here when the camera is unknown, before the pointer is used.
        ASSERT_NE(record, nullptr);
        ASSERT_EQ(record->images.size(), 2u);
        EXPECT_EQ(record->images[0].startAddress, 0x4000u);
        EXPECT_EQ(record->images[0].declaredLength, 2500u);
        EXPECT_EQ(record->images[0].bytes, firmware);
        EXPECT_EQ(record->images[0].trailer, trailer(firmware));
        // A refused image is kept in the record too, with its bytes and trailer; only this flag
        // tells the two outcomes apart.
        EXPECT_EQ(record->images[0].accepted, c.accepted);
        EXPECT_EQ(record->images[1].startAddress, 0x2C000u);
        EXPECT_EQ(record->images[1].bytes, loader);
        EXPECT_EQ(record->images[1].accepted, c.accepted);
        EXPECT_EQ(record->versionRequests, 0u) << "a frame inside the image was answered";

        // The session is over: the same bytes as handshake 2 are the Reset command again.
        EXPECT_EQ(bench.Feed(Cat({Frame(1, 0x90, 0x30), Frame24(1, 'X', 5)})), Bytes{});
    }
}

TEST(CameraBus, SlowCameraHandsTheAddressAndTrailerAnswersOverLate) {
    CameraConfig slow = Camera(1);
    slow.addressReplyDelayMs = 3000;
    slow.trailerReplyDelayMs = 5000;
    const Bytes image = Image(40, 1);
    // The image has 40 bytes and a one-byte trailer, so the whole download of one file calls for
    // six replies.
    const Bytes stream = Cat({Handshake(1, 1), FileStream(1, 0x4000, image, {Sum(image)})});
    {
        Bench bench({slow});
        std::vector<std::pair<Bytes, uint32_t>> late;
        // The bus does not wait itself: it passes the delay along with the answer and leaves the
        // waiting to its owner.
        bench.bus.SetLateTransmit([&](const uint8_t* d, size_t n, uint32_t ms) {
            late.emplace_back(Bytes(d, d + n), ms);
        });
        // Handshakes and header at once; the address and the trailer late.
        EXPECT_EQ(bench.Feed(stream),
                  Cat({Reply(1, kAck), Reply(1, kAck), Reply(1, kAck), Reply(1, kAck)}));
        // The fifth and sixth reply, to the address and to the trailer, come through the late
        // callback with their own delays, in the order they were asked for.
        EXPECT_EQ(late, (std::vector<std::pair<Bytes, uint32_t>>{{Reply(1, kAck), 3000},
                                                                 {Reply(1, kAck), 5000}}));
    }
    // An owner that takes no late answers gets them at once.
    Bench bench({slow});
    EXPECT_EQ(bench.Feed(stream), Cat({Reply(1, kAck), Reply(1, kAck), Reply(1, kAck),
                                       Reply(1, kAck), Reply(1, kAck), Reply(1, kAck)}));
}

// A bus whose cameras may answer late, on a clock of the test's: every answer with its delay
// from the bytes that asked for it.
struct LateBench {
    // Both callbacks write to one list, prompt answers with a delay of 0, so the order between
    // prompt and late ones is kept. They hold this, so the bench must not be moved.
    explicit LateBench(std::vector<CameraConfig> cameras) : bus(std::move(cameras)) {
        bus.SetClock([this] { return now; });
        bus.SetTransmit(
            [this](const uint8_t* d, size_t n) { out.emplace_back(Bytes(d, d + n), 0); });
        bus.SetLateTransmit([this](const uint8_t* d, size_t n, uint32_t ms) {
            out.emplace_back(Bytes(d, d + n), ms);
        });
    }
    // The answers to `in`, taken at `atMs`.
    std::vector<std::pair<Bytes, uint32_t>> Feed(uint64_t atMs, const Bytes& in) {
        // The clock is set before the bytes go in, because the bus asks for the time while it
        // takes them. Unlike in Bench, the bytes arrive in one piece.
        now = atMs;
        bus.Receive(in.data(), in.size());
        std::vector<std::pair<Bytes, uint32_t>> answered;
        answered.swap(out);
        return answered;
    }
    CameraBus bus;
    uint64_t now = 0;
    std::vector<std::pair<Bytes, uint32_t>> out;
};

using Late = std::vector<std::pair<Bytes, uint32_t>>;

struct DelayCase {
    const char* description;
    std::vector<std::pair<uint64_t, Bytes>> asked;  // frames and when they come
    Late answered;                                  // answers and how late
};

// Each description is parsed into a camera and asked at the listed times; a delay counts from the
// question, not from time 0. In the overtaking row the first answer is due at 1600. The second
// question comes at 1500 and would be answered at 1550, so it is held until 1600, which is a delay
// of 100.
TEST(CameraBus, AnswersAsLateAsItsDescriptionSays) {
    const Bytes version = Text("1.2.31.0.4B");
    const Bytes h1 = Frame(1, 0x90, 0x10);
    const DelayCase cases[] = {
        {"reply-delay=90",
         {{0, Frame(1, 0x90, 0x20)}, {500, Frame(1, 0x90, 0x60)}, {900, h1}},
         {{version, 90}, {Reply(1, 0), 90}, {Reply(1, kAck), 90}}},
        // Each kind on its own; strict cameras answer as late.
        {"strict,version-delay=95,ack-delay=20,service-delay=350",
         {{0, Frame(1, 0x90, 0x20)}, {500, Frame(1, 0x90, 0x40)}, {900, h1}},
         {{version, 95}, {Reply(1, 1), 350}, {Reply(1, kAck), 20}}},
        {"version-delay=120",
         {{0, Frame(1, 0x90, 0x50)}, {100, Frame(1, 0x90, 0x20)}},
         {{Reply(1, 0x10), 0}, {version, 120}}},
        // Turns: the last one holds.
        {"version-delay=85/1900",
         {{0, Frame(1, 0x90, 0x20)}, {100, Frame(1, 0x90, 0x20)}, {3000, Frame(1, 0x90, 0x20)}},
         {{version, 85}, {version, 1900}, {version, 1900}}},
        // An answer never overtakes the one before: the resend's quick answer waits.
        {"ack-delay=1600/50",
         {{0, h1}, {1500, h1}},
         {{Reply(1, kAck), 1600}, {Reply(1, kAck), 100}}},
        // The address and trailer delays replace the acknowledgement's.
        {"ack-delay=30,address-delay=3000",
         {{0, Cat({Handshake(1, 1), Frame24(1, 'X', 1)})}, {10, Frame24(1, 'h', 0x4000)}},
         {{Reply(1, kAck), 30},
          {Reply(1, kAck), 30},
          {Reply(1, kAck), 30},
          {Reply(1, kAck), 30},
          {Reply(1, kAck), 3000}}},
        {"reply-delay=90,silent", {{0, Frame(1, 0x90, 0x20)}, {100, h1}}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.description);
        CameraConfig config;
        std::string error;
        // Needed before the bench is built, since a failed parse would leave a camera that does
        // not match the row.
        ASSERT_TRUE(ParseCameraDescription(c.description, &config, &error)) << error;
        LateBench bench({config});
        Late answered;
        for (const auto& [at, frame] : c.asked) {
            for (auto& answer : bench.Feed(at, frame)) answered.push_back(answer);
        }
        EXPECT_EQ(answered, c.answered);
    }
}

// Two cameras are built from the same description and asked 200 times each; the lists must be
// equal, so a failure seen once can be seen again.
TEST(CameraBus, DrawsDelaysFromTheRangeTheSameInEveryRun) {
    std::vector<uint32_t> runs[2];
    for (auto& delays : runs) {
        CameraConfig config;
        std::string error;
        ASSERT_TRUE(ParseCameraDescription("id=3,reply-delay=20..95", &config, &error)) << error;
        LateBench bench({config});
        // Questions are 1000 ms apart while no delay exceeds 95, so no answer is held back behind
        // the one before and each number is the draw itself.
        for (uint64_t at = 0; at < 200 * 1000; at += 1000) {
            for (const auto& [bytes, ms] : bench.Feed(at, Frame(3, 0x90, 0x20))) {
                delays.push_back(ms);
            }
        }
    }
    // Also guards the dereferences below, which need a list that is not empty.
    ASSERT_EQ(runs[0].size(), 200u);
    EXPECT_EQ(runs[0], runs[1]);
    const auto [least, most] = std::minmax_element(runs[0].begin(), runs[0].end());
    EXPECT_GE(*least, 20u);
    EXPECT_LE(*most, 95u);
    EXPECT_LT(*least, 30u) << "the draws cover the range";
    EXPECT_GT(*most, 85u) << "the draws cover the range";
}

TEST(CameraBus, ReportsEachFinishedImage) {
    Bench bench({Camera(3, 'S')});
    std::vector<std::pair<uint8_t, Bytes>> seen;
    // The sink is handed a reference and copies the bytes out, so the comparison does not depend
    // on how long the bus keeps the image.
    bench.bus.SetImageSink(
        [&](uint8_t id, const ReceivedImage& image) { seen.emplace_back(id, image.bytes); });
    const Bytes empty;
    // The second file has length 0: no image byte follows its address, and the trailer alone
    // completes it. The sum of nothing is 0, so {0, 0, 0} is a valid trailer, and the empty image
    // is reported and accepted like any other.
    bench.Feed(Cat({Handshake(3, 2), FileStream(3, 0x0, Image(40, 1), {Sum(Image(40, 1)), 0, 0}),
                    FileStream(3, 0x2C000, empty, {0, 0, 0})}));
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], std::make_pair(uint8_t{3}, Image(40, 1)));
    EXPECT_EQ(seen[1], std::make_pair(uint8_t{3}, empty));
    EXPECT_TRUE(bench.bus.Find(3)->images[1].accepted);
}

struct ExchangeCase {
    const char* name;
    Bytes in;
    Bytes out;
};

TEST(CameraBus, RefusesBadHeadersAndAddresses) {
    CameraConfig config = Camera(1);
    // The limit itself is still allowed; 0x1001 in the first row is the smallest length above it.
    config.maxImageLength = 0x1000;
    // A refused header counts as no header, so the address after it is refused as well. In the
    // last row header and address are acknowledged again when resent, without starting the image
    // early: the bytes 1 and 2 are the image and 3 is their sum, which brings the fourth
    // acknowledgement.
    const ExchangeCase cases[] = {
        {"length above the camera's limit", Frame24(1, 'X', 0x1001), Reply(1, kRefused)},
        {"address before any header", Frame24(1, 'h', 0x4000), Reply(1, kRefused)},
        {"unknown start address", Cat({Frame24(1, 'X', 8), Frame24(1, 'h', 0x1000)}),
         Cat({Reply(1, kAck), Reply(1, kRefused)})},
        {"address after a refused header", Cat({Frame24(1, 'X', 0x2000), Frame24(1, 'h', 0x0)}),
         Cat({Reply(1, kRefused), Reply(1, kRefused)})},
        {"a resent header and address",
         Cat({Frame24(1, 'X', 2), Frame24(1, 'X', 2), Frame24(1, 'h', 0x0), Bytes{1, 2, 3}}),
         Cat({Reply(1, kAck), Reply(1, kAck), Reply(1, kAck), Reply(1, kAck)})},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({config});
        // The handshake has to come first, because header and address frames outside a download
        // get no answer at all, not even a refusal.
        EXPECT_EQ(bench.Feed(Handshake(1, 1)),
                  Cat({Reply(1, kAck), Reply(1, kAck), Reply(1, kAck)}));
        EXPECT_EQ(bench.Feed(c.in), c.out);
    }
}

TEST(CameraBus, AnswersQueriesAndRecordsPlainCommands) {
    CameraConfig config = Camera(1);
    config.modelVariant = 3;
    config.hwVersion = 12;
    config.lensEtc = 0x34;
    const Bytes osd = Cat({Frame(1, 0x00, 0x08), Frame(1, 0x00, 0x1E), Frame(1, 0x7E, 0x09, 1),
                           Frame(1, 0x90, 0x30)});
    // The noise row makes a false start: 0xFF, 0x01 from the noise and the first five bytes of the
    // real frame look like a frame with a wrong checksum. Dropping all seven would lose the
    // question, so the search has to go on inside them. An empty answer means that the frames were
    // taken in silence or ignored.
    const ExchangeCase cases[] = {
        {"version", Frame(1, 0x90, 0x20), Text("1.2.31.0.4B")},
        {"model", Frame(1, 0x90, 0x60), Reply(1, 3)},
        {"info", Cat({Frame(1, 0x90, 0x40), Frame(1, 0x90, 0x50)}),
         Cat({Reply(1, 12), Reply(1, 0x34)})},
        {"model set, then read", Cat({Frame(1, 0x90, 0x66, 5), Frame(1, 0x90, 0x60)}), Reply(1, 5)},
        {"info set, then read",
         Cat({Frame(1, 0x90, 0x44, 100), Frame(1, 0x90, 0x55, 0xFF), Frame(1, 0x90, 0x40),
              Frame(1, 0x90, 0x50)}),
         Cat({Reply(1, 100), Reply(1, 0xFF)})},
        {"OSD keys, image command and reset", osd, {}},
        {"another camera's frames", Cat({Frame(2, 0x90, 0x20), Frame(2, 0x90, 0x10)}), {}},
        {"bad checksum", Bytes{0xFF, 0x01, 0x90, 0x20, 0x00, 0x00, 0xB2}, {}},
        {"noise and sync bytes before a frame",
         Cat({Bytes{0x00, 0xFF, 0xFF, 0x01}, Frame(1, 0x90, 0x60)}), Reply(1, 3)},
        {"download frames outside a download",
         Cat({Frame(1, 'H', 1), Frame24(1, 'X', 5), Frame24(1, 'h', 0x4000)}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({config});
        EXPECT_EQ(bench.Feed(c.in), c.out);
    }

    // A new bench, because those of the table are gone with their rows and the record is wanted
    // here, not the answers.
    Bench bench({config});
    bench.Feed(osd);
    const auto& seen = bench.bus.Find(1)->osdKeys;
    // Image command and reset are recorded in osdKeys along with the two keys, hence four. The
    // third frame is the image command and starts at byte 14, behind two frames of seven.
    ASSERT_EQ(seen.size(), 4u);
    EXPECT_TRUE(std::equal(seen[2].begin(), seen[2].end(), osd.begin() + 14));
}

TEST(CameraBus, ReportsEachServiceCommandItExecuted) {
    using Frames = std::vector<Bytes>;
    // The right checksum would be 0x88, from 0x01 + 0x7E + 0x09; this one is one too high.
    const Bytes badSum = {0xFF, 0x01, 0x7E, 0x09, 0x00, 0x00, 0x89};
    const struct {
        const char* name;
        Bytes in;
        Frames reported;
    } cases[] = {
        {"model set and read",
         Cat({Frame(1, 0x90, 0x66, 3), Frame(1, 0x90, 0x60)}),
         {Frame(1, 0x90, 0x66, 3), Frame(1, 0x90, 0x60)}},
        {"info set and read",
         Cat({Frame(1, 0x90, 0x44, 12), Frame(1, 0x90, 0x55, 0x34), Frame(1, 0x90, 0x40),
              Frame(1, 0x90, 0x50)}),
         {Frame(1, 0x90, 0x44, 12), Frame(1, 0x90, 0x55, 0x34), Frame(1, 0x90, 0x40),
          Frame(1, 0x90, 0x50)}},
        {"image commands",
         Cat({Frame(1, 0x7E, 0x09, 1), Frame(1, 0x7E, 0x2A)}),
         {Frame(1, 0x7E, 0x09, 1), Frame(1, 0x7E, 0x2A)}},
        {"a wrong checksum is ignored", badSum, {}},
        {"another camera's command is ignored", Frame(2, 0x7E, 0x09), {}},
        {"version, OSD keys and the download are no service commands",
         Cat({Frame(1, 0x90, 0x20), Frame(1, 0x00, 0x08), Handshake(1, 1)}),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bench bench({Camera(1)});
        Frames reported;
        // The sink gets the whole frame, checksum included, so the reported frames can be compared
        // with the sent ones byte for byte and in order.
        bench.bus.SetCommandSink([&](uint8_t id, const std::array<uint8_t, 7>& f) {
            EXPECT_EQ(id, 1);
            reported.emplace_back(f.begin(), f.end());
        });
        bench.Feed(c.in);
        EXPECT_EQ(reported, c.reported);
    }
}

TEST(CameraBus, ReadsFramesAgainAfterAnAbortedTransfer) {
    Bench bench({Camera(1)});
    const Bytes image = Image(2500, 0);
    // The header promises 2500 bytes and only 1000 come, so the camera still waits for 1500.
    bench.Feed(Cat({Handshake(1, 1), Frame24(1, 'X', 2500), Frame24(1, 'h', 0x4000),
                    Bytes(image.begin(), image.begin() + 1000)}));
    // Without this the frames that follow would be swallowed as image bytes.
    bench.bus.AbortTransfers();
    // The abort also ends the download: the version is answered, while the header behind it meets
    // with silence. The half image leaves no entry in the record.
    EXPECT_EQ(bench.Feed(Cat({Frame(1, 0x90, 0x20), Frame24(1, 'X', 5)})), Text("1.2.31.0.4B"));
    EXPECT_TRUE(bench.bus.Find(1)->images.empty());
}

// The line's own doings, each alone: what comes back for one Read Version, and whether the
// camera still took the frame as sent.
TEST(CameraBus, LineEchoesGarblesAddsNoiseAndGoesAway) {
    const Bytes ask = Frame(1, 0x90, 0x20);
    const Bytes text = Text("1.2.31.0.4B");
    Bytes garbled = ask;
    // Flips all bits of the third byte, 0x90 to 0x6F. The line counts from 1, so collideAtByte = 3
    // is index 2 here.
    garbled[2] = uint8_t(~garbled[2]);
    // versionRequests tells what the camera understood, back what the sender hears, and the two
    // can differ: a line gone after 7 bytes lets the question through but not the answer.
    const struct Row {
        const char* name;
        LineConditions line;
        Bytes back;  // everything the program hears
        uint32_t versionRequests;
        bool gone;
    } rows[] = {
        {"clean", {}, text, 1, false},
        {"echo", {.echo = true}, Cat({ask, text}), 1, false},
        // Another driver on byte 3: the camera hears a bad frame and keeps quiet.
        {"collision, echoed", {.echo = true, .collideAtByte = 3}, garbled, 0, false},
        {"collision, no echo", {.collideAtByte = 3}, {}, 0, false},
        // Gone mid-frame: the camera never hears the whole frame.
        {"gone", {.echo = true, .dropAfterBytes = 5}, Bytes(ask.begin(), ask.begin() + 5), 0, true},
        {"gone after the frame", {.dropAfterBytes = 7}, {}, 1, true},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Bench bench({Camera(1)});
        bench.bus.SetLine(row.line);
        int goneCalls = 0;
        bench.bus.SetLineGoneSink([&] { ++goneCalls; });
        EXPECT_EQ(bench.Feed(ask), row.back);
        EXPECT_EQ(bench.bus.Find(1)->versionRequests, row.versionRequests);
        EXPECT_EQ(bench.bus.LineGone(), row.gone);
        EXPECT_EQ(goneCalls, row.gone ? 1 : 0);
        // Nothing more is heard or answered once the line has gone.
        EXPECT_EQ(bench.Feed(ask).empty(), row.gone);
    }

    // Noise: before each answer, bytes that can begin none; the answers themselves intact.
    Bench bench({Camera(1)});
    bench.bus.SetLine({.noiseBytes = 3});
    const Bytes back = bench.Feed(Cat({ask, Frame(1, 0x90, 0x60)}));
    // Three noise bytes stand before each answer: 3 + 11 for the version text and 3 + 4 for the
    // model reply, 21 in all. The noise is therefore at 0 to 2 and at 14 to 16.
    ASSERT_EQ(back.size(), 3 + text.size() + 3 + 4);
    EXPECT_EQ(Bytes(back.begin() + 3, back.begin() + 3 + long(text.size())), text);
    EXPECT_EQ(Bytes(back.end() - 4, back.end()), Reply(1, 0));
    for (const size_t at : {0, 1, 2, 14, 15, 16}) {
        const uint8_t b = back[at];
        // Ruled out are 0xFF, which starts a reply, and 0x0F, digits and type letters, which could
        // be taken for part of a version text.
        EXPECT_TRUE(b != 0xFF && b != 0x0F && (b < '0' || b > '9') &&
                    std::string_view("BMDS").find(char(b)) == std::string_view::npos)
            << at << ": " << int(b);
    }
}

TEST(CameraBus, LineDescriptionsReadAsWritten) {
    LineConditions line;
    std::string error;
    ASSERT_TRUE(ParseLineDescription("echo,noise=3,collide-at=20,drop-after=0x100", &line, &error))
        << error;
    EXPECT_EQ(line,
              (LineConditions{
                  .echo = true, .noiseBytes = 3, .collideAtByte = 20, .dropAfterBytes = 0x100}));
    // The struct still holds the values of the first description, so this shows that parsing sets
    // what is not named back to its default.
    ASSERT_TRUE(ParseLineDescription("", &line, &error));
    EXPECT_EQ(line, LineConditions{});
    for (const char* wrong : {"echo=maybe", "noise=65", "noise=x", "collide-at=0", "ringing"}) {
        EXPECT_FALSE(ParseLineDescription(wrong, &line, &error)) << wrong;
        // The message has to quote the faulty item in full, so that a user can find it in a longer
        // description.
        EXPECT_NE(error.find(wrong), std::string::npos) << error;
    }
}

// Covers questions as well as a whole download: neither a handshake nor a trailer gets so much as
// a refusal.
TEST(CameraBus, SilentCameraNeverAnswers) {
    CameraConfig config = Camera(1);
    config.silent = true;
    Bench bench({config});
    const Bytes image = Image(50, 0);
    EXPECT_EQ(bench.Feed(Cat({Frame(1, 0x90, 0x20), Frame(1, 0x90, 0x60), Handshake(1, 1),
                              FileStream(1, 0x4000, image, {Sum(image)})})),
              Bytes{});
}

TEST(CameraBus, EachCameraAnswersOnlyItsOwnId) {
    CameraConfig second = Camera(2, 'M');
    second.mainVersion = "2.0.1";
    Bench bench({Camera(1), second});
    // The text is the main version, here "2.0.1", followed by the default "1.0.4" and the type
    // letter, with nothing between them.
    EXPECT_EQ(bench.Feed(Frame(2, 0x90, 0x20)), Text("2.0.11.0.4M"));
    const Bytes image = Image(1500, 5);
    // The image for camera 1 passes camera 2 on the same line. Camera 2 must still find the
    // question behind it.
    EXPECT_EQ(bench.Feed(Cat({Handshake(1, 1), FileStream(1, 0x4000, image, {Sum(image)}),
                              Frame(2, 0x90, 0x20)})),
              Cat({Reply(1, kAck), Reply(1, kAck), Reply(1, kAck), Reply(1, kAck), Reply(1, kAck),
                   Reply(1, kAck), Text("2.0.11.0.4M")}));
    EXPECT_EQ(bench.bus.Find(2)->images.size(), 0u);
    // One for each question asked in this test; a higher number would mean that image bytes had
    // been read as a frame.
    EXPECT_EQ(bench.bus.Find(2)->versionRequests, 2u);
    EXPECT_EQ(bench.bus.Find(9), nullptr);
}

// A strict camera, fed as a sender writes: each frame, block and trailer in one piece, at the
// time of the bus's clock. The feed stops at the first refusal, as the sender would.
struct StrictFile {
    uint32_t address;
    size_t length;
};

// Defaults describe a sender that keeps the rules: blocks of 1024 bytes, a second apart. A row
// changes what it needs to break one rule.
struct StrictCase {
    const char* name;
    const char* description;  // the camera, "strict" added
    uint8_t announced;        // files in handshake 3
    std::vector<StrictFile> files;
    Bytes modelCode;  // after the sum in the trailer; empty: a one-byte trailer
    size_t block = 1024;
    uint64_t spacingMs = 1000;  // from one block's start to the next
    // Starts a new handshake after the last file, which is how a camera still waiting for
    // announced files finds out that they are not coming.
    bool handshakeAgain = false;
    const char* breach = nullptr;  // the rule named, as it begins; nullptr: none
    size_t accepted = 0;           // images the camera took
};

TEST(CameraBus, StrictCameraRefusesWhatARealCameraWould) {
    // The accepted count shows when the breach was noticed: a loader sent to the main image's
    // address leaves the firmware before it accepted, so 1, while a wrong first address leaves 0.
    // For the block size row 1125 bytes are cut into 1025 and 100, only the first being too long.
    const StrictCase cases[] = {
        {"well-formed firmware and loader",
         "type=M",
         2,
         {{0x4000, 2500}, {0x2C000, 300}},
         {0x01, 0x00},
         1024,
         1000,
         false,
         nullptr,
         2},
        {"loader alone",
         "type=S",
         1,
         {{0x2C000, 300}},
         {0x02, 0x00},
         1024,
         1000,
         false,
         nullptr,
         1},
        {"model code overridden by expect",
         "type=M,expect=1100",
         1,
         {{0x0, 300}},
         {0x11, 0x00},
         1024,
         1000,
         false,
         nullptr,
         1},
        {"three-byte trailer to a type-B camera",
         "type=B",
         1,
         {{0x4000, 300}},
         {0x00, 0x00},
         1024,
         1000,
         false,
         "trailer length",
         0},
        {"one-byte trailer to a type-D camera",
         "type=D",
         1,
         {{0x4000, 300}},
         {},
         1024,
         1000,
         false,
         "trailer length",
         0},
        {"model code of another type",
         "type=M",
         1,
         {{0x4000, 300}},
         {0x03, 0x00},
         1024,
         1000,
         false,
         "model code",
         0},
        {"main image at the loader's address",
         "type=M",
         2,
         {{0x2C000, 300}, {0x4000, 300}},
         {0x01, 0x00},
         1024,
         1000,
         false,
         "start address",
         0},
        {"loader at the main image's address",
         "type=M",
         2,
         {{0x4000, 300}, {0x4000, 300}},
         {0x01, 0x00},
         1024,
         1000,
         false,
         "start address",
         1},
        {"a block of 1025 bytes",
         "type=M",
         1,
         {{0x4000, 1125}},
         {0x01, 0x00},
         1025,
         1000,
         false,
         "block size",
         0},
        {"two blocks 500 ms apart",
         "type=M",
         1,
         {{0x4000, 2048}},
         {0x01, 0x00},
         1024,
         500,
         false,
         "block pacing",
         0},
        {"fewer files than announced",
         "type=M",
         2,
         {{0x4000, 300}},
         {0x01, 0x00},
         1024,
         1000,
         true,
         "file count",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CameraConfig config;
        std::string error;
        ASSERT_TRUE(ParseCameraDescription(std::string("strict,") + c.description, &config, &error))
            << error;
        CameraBus bus({config});
        uint64_t now = 0;
        Bytes out;
        std::vector<std::string> breaches;
        bus.SetClock([&] { return now; });
        bus.SetTransmit([&](const uint8_t* d, size_t n) { out.insert(out.end(), d, d + n); });
        bus.SetBreachSink([&](uint8_t id, const std::string& rule) {
            EXPECT_EQ(id, 1);
            breaches.push_back(rule);
        });
        bool refused = false;
        // Moves the clock on before the bytes arrive, so the camera judges pacing by the new time.
        // After a refusal later calls do nothing, and the clock stands still too.
        auto send = [&](uint64_t afterMs, const Bytes& bytes) {
            if (refused) return;
            now += afterMs;
            out.clear();
            bus.Receive(bytes.data(), bytes.size());
            // No version is asked for here, so what comes back is made of four-byte replies with
            // the data byte at offset 2. The bound i + 3 keeps an incomplete reply from being
            // read.
            for (size_t i = 0; i + 3 < out.size(); i += 4) refused |= out[i + 2] == kRefused;
        };
        send(0, Frame(1, 0x90, 0x10));
        send(3000, Frame(1, 0x90, 0x30));
        send(100, Frame(1, 'H', c.announced));
        for (const auto& file : c.files) {
            // The seed comes from the address, 4 for 0x4000 and 44 for 0x2C000, so the files
            // differ in content.
            const Bytes image = Image(file.length, uint8_t(file.address >> 12));
            send(100, Frame24(1, 'X', uint32_t(file.length)));
            send(100, Frame24(1, 'h', file.address));
            for (size_t at = 0; at < image.size(); at += c.block) {
                const size_t n = std::min(c.block, image.size() - at);
                // The first block follows its address after 10 ms. The wait between later blocks
                // runs from start to start, as receiving a block takes no time on this clock.
                send(at == 0 ? 10 : c.spacingMs,
                     Bytes(image.begin() + long(at), image.begin() + long(at + n)));
            }
            send(1000, Cat({{Sum(image)}, c.modelCode}));
        }
        if (c.handshakeAgain) send(5000, Frame(1, 0x90, 0x10));

        EXPECT_EQ(refused, c.breach != nullptr);
        if (c.breach) {
            // Exactly one, because the feed stops at the refusal and nothing further can be
            // broken.
            ASSERT_EQ(breaches.size(), 1u);
            // rfind with position 0 matches only at the beginning, so the row names the rule and
            // the rest of the message may carry details.
            EXPECT_EQ(breaches[0].rfind(c.breach, 0), 0u) << breaches[0];
        } else {
            EXPECT_EQ(breaches, std::vector<std::string>{});
        }
        const auto& images = bus.Find(1)->images;
        // Counts the flag and not the entries, as a refused image may be in the list too.
        EXPECT_EQ(size_t(std::count_if(images.begin(), images.end(),
                                       [](const ReceivedImage& i) { return i.accepted; })),
                  c.accepted);
    }
}

}  // namespace
}  // namespace kes::camsim
