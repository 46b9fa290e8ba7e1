// The checksum before the first frame: images and sums files as a technician brings them, the
// download's verdict and what reached a strict simulated camera (nothing, or the image byte
// for byte); the sums file's lines; and the expected duration of a download.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "camera/FirmwareDownload.h"
#include "camera/ImageChecksum.h"
#include "camera/ReplyParser.h"
#include "camsim/CameraBus.h"

namespace kes {
namespace {

using Bytes = std::vector<uint8_t>;

// sha256sum of "abc" and of nothing (FIPS 180-2's examples).
constexpr char kAbc[] = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
constexpr char kEmpty[] = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// Sha256Hex is pinned to two known digests here because later tests use it to work out the digest
// they expect from an image. NormaliseSha256 gives lower-case hex, and an empty string for what is
// not a digest.
TEST(ImageChecksum, Sha256OfKnownTexts) {
    const Bytes abc{'a', 'b', 'c'};
    EXPECT_EQ(Sha256Hex(abc), kAbc);
    EXPECT_EQ(Sha256Hex(Bytes{}), kEmpty);
    // 63 digits are one too few, so the result is empty. The string of 63 'a' and a 'g' further
    // down has the right length of 64 but is refused for its last character, so length and
    // alphabet are each tested alone.
    EXPECT_EQ(NormaliseSha256(std::string(kAbc).substr(0, 63)), "");
    EXPECT_EQ(NormaliseSha256("BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD"),
              kAbc);
    EXPECT_EQ(NormaliseSha256(std::string(63, 'a') + "g"), "");
}

TEST(ImageChecksum, ReadsTheLinesSha256sumWritesAndChecks) {
    // Nothing is hashed in this test, so one well-formed digest serves all rows, and the cut or
    // lengthened ones are made from it.
    const std::string d = kAbc;
    // The reader carries a choice from line to line. When the first line has one space before the
    // name, a second blank or '*' on later lines belongs to the name, so "  b.bin" gives " b.bin".
    // When the first line has a mode mark, a later line with one space is bad. Swapping lines
    // within a row therefore changes what it expects.
    const struct Row {
        const char* what;
        std::string text;
        size_t badLine;
        std::vector<std::string> names;  // of the entries read, in order
    } rows[] = {
        // Each text was checked with GNU sha256sum -c --strict (coreutils 9.1): the rows with
        // names are the lines it reads so, the rows with a bad line are the ones it calls
        // improperly formatted. A file of several NUL-ended lines is this reader's own: GNU
        // reads one such line only.
        {"text mode", d + "  R2460B_V02.bin\n", 0, {"R2460B_V02.bin"}},
        {"binary mode", d + " *R2460B_V02.bin\n", 0, {"R2460B_V02.bin"}},
        {"no newline at the end", d + "  a.bin", 0, {"a.bin"}},
        {"CR LF", d + "  a.bin\r\n" + d + " *b.bin\r\n", 0, {"a.bin", "b.bin"}},
        {"two CRs: the second is the name's", d + "  a.bin\r\r\n", 0, {"a.bin\r"}},
        {"comments and empty lines", "# release 2.0\n\n" + d + "  a.bin\n", 0, {"a.bin"}},
        {"a name with spaces", d + "  my image.bin\n", 0, {"my image.bin"}},
        {"escaped name", "\\" + d + "  back\\\\slash\\nnew.bin\n", 0, {"back\\slash\nnew.bin"}},
        {"tagged", "SHA256 (fw/a.bin) = " + d + "\n", 0, {"fw/a.bin"}},
        {"upper case digest",
         "BA7816BF8F01CFEA414140DE5DAE2223B00361A396177A9CB410FF61F20015AD  a\n",
         0,
         {"a"}},
        {"one space", d + " a.bin\n", 0, {"a.bin"}},
        {"a tab", d + "\ta.bin\n", 0, {"a.bin"}},
        {"a tab and the mode", d + "\t*a.bin\n", 0, {"a.bin"}},
        {"blanks before the line",
         " \t" + d + "  a.bin\n \\" + d + "  b\\\\c\n",
         0,
         {"a.bin", "b\\c"}},
        {"a space and a tab: the tab is the name's", d + " \ta.bin\n", 0, {"\ta.bin"}},
        {"three spaces: the third is the name's", d + "   a.bin\n", 0, {" a.bin"}},
        {"one space first: later marks are the names'",
         d + " a.bin\n" + d + "  b.bin\n" + d + " *c.bin\n",
         0,
         {"a.bin", " b.bin", "*c.bin"}},
        {"a mode first: one space later is bad", d + "  a.bin\n" + d + " b.bin\n", 2, {}},
        {"a name of one blank", d + "  \n", 0, {" "}},
        {"no name", d + " \n", 1, {}},
        {"tagged without blanks", "SHA256(a.bin)=" + d + "\n", 0, {"a.bin"}},
        {"tagged with tabs around '='", "SHA256 (a.bin)\t=\t" + d + "\n", 0, {"a.bin"}},
        {"tagged name with ')'", "SHA256 (a) = b.bin) = " + d + "\n", 0, {"a) = b.bin"}},
        {"tagged, escaped", "\\SHA256 (a\\nb) = " + d + "\n", 0, {"a\nb"}},
        {"tagged after blanks", "  SHA256 (a.bin) = " + d + "\n", 0, {"a.bin"}},
        {"tagged, two spaces after the tag", "SHA256  (a.bin) = " + d + "\n", 1, {}},
        {"tagged, lower case tag", "sha256 (a.bin) = " + d + "\n", 1, {}},
        {"tagged, a blank after the digest", "SHA256 (a.bin) = " + d + " \n", 1, {}},
        {"tagged, MD5", "MD5 (a.bin) = d41d8cd98f00b204e9800998ecf8427e\n", 1, {}},
        {"short digest", d.substr(1) + "  a.bin\n", 1, {}},
        {"long digest", d + "0  a.bin\n", 1, {}},
        {"MD5 line", "d41d8cd98f00b204e9800998ecf8427e  a.bin\n", 1, {}},
        {"bad escape", "\\" + d + "  a\\tb\n", 1, {}},
        {"escape ending the line", "\\" + d + "  a\\\n", 1, {}},
        {"a blank after the escape", "\\ " + d + "  a.bin\n", 1, {}},
        {"an indented comment", " # release 2.0\n" + d + "  a.bin\n", 1, {}},
        {"a line of blanks", d + "  a.bin\n \t\n", 2, {}},
        {"second line bad", d + "  a.bin\ngarbage\n", 2, {}},
        {"--zero", d + "  a.bin" + std::string(1, '\0'), 0, {"a.bin"}},
        {"--zero, several, names not escaped",
         d + " *a\\b.bin" + std::string(1, '\0') + "SHA256 (c.bin) = " + d + std::string(1, '\0'),
         0,
         {"a\\b.bin", "c.bin"}},
        {"--zero without its last NUL",
         d + "  a.bin" + std::string(1, '\0') + d + "  b.bin",
         2,
         {}},
        {"line breaks and a NUL", d + "  a.bin\n" + d + "  b.bin\n" + std::string(1, '\0'), 1, {}},
    };
    // A bad line empties the whole result: in "second line bad" the first line is good, yet no
    // names are expected. A caller thus never gets half of a damaged sums file.
    for (const auto& r : rows) {
        const SumsFile sums = ParseSumsFile(r.text);
        EXPECT_EQ(sums.badLine, r.badLine) << r.what;
        std::vector<std::string> names;
        for (const auto& e : sums.entries) {
            names.push_back(e.name);
            // The digest is compared with the lower-case kAbc in the upper-case row too, so the
            // parser has to normalise what it stores.
            EXPECT_EQ(e.digest, kAbc) << r.what;
        }
        EXPECT_EQ(names, r.names) << r.what;
    }
    // A line names the image by the last part of its name.
    const SumsFile sums =
        ParseSumsFile(d + "  rel/2.0/R2460B_V02.bin\n" + d + "  R2460B_V02.bin.old\n");
    // The folder "rel/2.0/" is ignored, while "R2460B_V02.bin.old" only starts with the name and
    // does not count. "V02.bin" is the end of a name but not a whole last part, so it finds
    // nothing.
    EXPECT_EQ(EntriesNaming(sums, "R2460B_V02.bin").size(), 1u);
    EXPECT_EQ(EntriesNaming(sums, "V02.bin").size(), 0u);
}

// A download to a strict simulated camera of type M (3-byte trailer, model code 01 00) in
// virtual time, its answers through the reply parser as the DVR link delivers them.
class ChecksumDownload : public ::testing::Test {
  protected:
    // googletest builds a new fixture for each test, so each gets its own folder and image, and no
    // sums file is left over from another test.
    ChecksumDownload() {
        std::random_device random;
        for (int attempt = 0; attempt < 100 && dir_.empty(); ++attempt) {
            const auto folder = std::filesystem::temp_directory_path() /
                                ("kes-checksum-" + std::to_string(random()));
            // create_directory returns false when the folder is already there, so a name in use is
            // never adopted and the loop draws another number. This matters because the destructor
            // deletes the folder with all it holds.
            if (std::filesystem::create_directory(folder)) dir_ = folder;
        }
        // ADD_FAILURE is used because the ASSERT macros return from the function, which a
        // constructor does not allow.
        if (dir_.empty()) ADD_FAILURE() << "no temporary folder";
        // 2500 bytes make two full blocks of 1024 and a last one of 452, so a download covers both
        // whole and partial blocks.
        image_.resize(2500);
        // i * 7 alone repeats every 256 bytes, which would make the full blocks equal. Adding i /
        // 256 shifts each run by one: byte 0 is 0, byte 256 is 1 and byte 1024 is 4. A block sent
        // twice or out of order then shows in the comparison.
        for (size_t i = 0; i < image_.size(); ++i)
            image_[i] = static_cast<uint8_t>(i * 7 + i / 256);
        path_ = Write("R2460AF_V2.bin", image_);
    }
    ~ChecksumDownload() override { std::filesystem::remove_all(dir_); }

    std::string Write(const std::string& name, const Bytes& bytes) {
        const std::string path = (dir_ / name).string();
        // The stream is a temporary, so it is flushed and closed at the end of this statement,
        // before anyone opens the returned path. Binary mode keeps line ends as given, which the
        // digests and the CR and LF cases depend on.
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()),
                   static_cast<std::streamsize>(bytes.size()));
        return path;
    }
    std::string WriteText(const std::string& name, const std::string& text) {
        // The text is copied by its iterators rather than as a C string, so the NULs in the --zero
        // rows reach the file.
        return Write(name, Bytes(text.begin(), text.end()));
    }

    // Run copies everything into this before it returns, since the bus, the link and the window
    // are its locals.
    struct Outcome {
        DownloadReport report;
        std::string status;
        std::vector<std::string> messages;
        std::vector<std::string> shownStatus;  // the status line at each refresh
        // Counts all bytes handed to the link, handshakes included, so 0 means that the bus stayed
        // silent and not merely that no image arrived.
        size_t bytesToCamera = 0;
        std::vector<camsim::ReceivedImage> images;
    };

    // Runs a whole download on the calling thread. Frames go from DownloadThread through Link to
    // the bus, and the camera's answers go through the parser into the same SessionState that the
    // download works on. Each call builds a new session and camera, so the rows of a test share
    // only the files in dir_.
    Outcome Run(const DownloadInputs& inputs = {}) {
        SessionState s;
        s.m_Rs485Id = 1;
        // The session's type and model code and the simulated camera's letter below describe the
        // same camera. Change them together, as the strict camera is there to object to frames
        // that do not suit it.
        s.m_CameraType = 2;
        s.g_ModelCode[0] = 0x01;
        s.m_UseFirmware = 1;
        s.m_FirmwarePath = path_;
        camsim::CameraConfig config;
        config.typeLetter = 'M';
        config.strict = true;
        camsim::CameraBus bus({config});
        VirtualClock clock;
        ReplyParser parser(s);
        // The bus and DownloadThread must read the same clock, or time would stand still for the
        // camera while the download waits.
        bus.SetClock([&] { return clock.NowMs(); });
        bus.SetTransmit(
            [&](const uint8_t* d, size_t n) { parser.OnDvrData(d, static_cast<uint32_t>(n)); });
        struct Link : BusLink {
            camsim::CameraBus& bus;
            size_t bytes = 0;
            explicit Link(camsim::CameraBus& b) : bus(b) {}
            // Bytes are counted before they are passed on. The 0 returned each time lets the
            // download run to its end.
            int16_t SendData(const uint8_t* data, uint32_t length) override {
                bytes += length;
                bus.Receive(data, length);
                return 0;
            }
        } link(bus);
        struct Window : WorkerWindow {
            explicit Window(SessionState& state) : s(state) {}
            SessionState& s;
            std::vector<std::string> messages;
            std::vector<std::string> shown;
            void UpdateControls(bool save) override {
                // The status text is copied at each refresh because the session keeps only the
                // latest one. Calls with save set are left out.
                if (!save) shown.push_back(s.m_StatusText);
            }
            // Runs the work at once instead of queuing it, so all messages are in place when
            // DownloadThread returns.
            void RunOnUi(const std::function<void()>& fn) override { fn(); }
            void EnableControl(int, bool) override {}
            void SetProgress(int) override {}
            void ShowMessage(const std::string& text) override { messages.push_back(text); }
        } window(s);
        // BeginDownload comes first, on a session already filled in, and DownloadThread then works
        // on that same session.
        BeginDownload(s);
        Outcome out;
        out.report = DownloadThread(s, link, clock, window, inputs);
        out.status = s.m_StatusText;
        out.messages = window.messages;
        out.shownStatus = window.shown;
        out.bytesToCamera = link.bytes;
        out.images = bus.Find(1)->images;
        return out;
    }

    std::filesystem::path dir_;
    Bytes image_;
    std::string path_;
};

// How strict the check is depends on where the digest came from. A SHA256SUMS beside the image
// that does not name it lets the download go on as kNotNamed, but a --sums file that does not name
// it refuses. A --sha256 digest wins over a neighbouring file that disagrees.
TEST_F(ChecksumDownload, ImagesAndSumsFilesAsTheyCome) {
    const std::string good = Sha256Hex(image_);
    // A well-formed digest of other content, so rows using it fail by comparison and not by
    // format.
    const std::string other = kAbc;
    const std::string name = "R2460AF_V2.bin";
    enum class Sent { kNothing, kImage };
    const struct Row {
        const char* what;
        // The SHA256SUMS beside the image: its text, "<folder>" for a folder in its place,
        // or nullptr for none.
        const char* beside;
        // Goes into SHA256SUMS when beside is "", and into the --sums file when the source is
        // kSumsFile.
        std::string text;
        DigestSource source;  // default: the one beside
        ChecksumVerdict verdict;
        Sent sent;
        std::vector<std::string> inMessage;  // parts of the refusal box's text
    } rows[] = {
        {"no sums file", nullptr, "", {}, ChecksumVerdict::kUnchecked, Sent::kImage, {}},
        {"match", "", good + "  " + name + "\n", {}, ChecksumVerdict::kVerified, Sent::kImage, {}},
        {"match, binary marker among others",
         "",
         other + "  R2460B_V02.bin\n" + good + " *" + name + "\n",
         {},
         ChecksumVerdict::kVerified,
         Sent::kImage,
         {}},
        {"mismatch",
         "",
         other + "  " + name + "\n",
         {},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {path_, "Expected: " + other, "File:     " + good, "Nothing was sent"}},
        {"match, one space or a tab as GNU takes them",
         "",
         other + "\tR2460B_V02.bin\n " + good + " " + name + "\n",
         {},
         ChecksumVerdict::kVerified,
         Sent::kImage,
         {}},
        {"sha256sum --zero that matches",
         "",
         good + "  " + name + std::string(1, '\0'),
         {},
         ChecksumVerdict::kVerified,
         Sent::kImage,
         {}},
        {"sha256sum --zero that does not match",
         "",
         other + "  " + name + std::string(1, '\0'),
         {},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {path_, "Expected: " + other, "File:     " + good, "Nothing was sent"}},
        {"not named",
         "",
         other + "  R2460B_V02.bin\n",
         {},
         ChecksumVerdict::kNotNamed,
         Sent::kImage,
         {}},
        {"named twice alike",
         "",
         good + "  " + name + "\n" + good + "  old/" + name + "\n",
         {},
         ChecksumVerdict::kVerified,
         Sent::kImage,
         {}},
        {"named twice differently",
         "",
         good + "  " + name + "\n" + other + "  old/" + name + "\n",
         {},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {path_, "Line 1: " + good, "Line 2: " + other, "Nothing was sent"}},
        {"malformed line",
         "",
         good + "  " + name + "\n" + good.substr(8) + "  x.bin\n",
         {},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {"Line 2 of", path_, "Nothing was sent"}},
        {"sums file unreadable (a folder)",
         "<folder>",
         "",
         {},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {"Cannot read the sums file", path_, "Nothing was sent"}},
        {"--sums file that matches",
         nullptr,
         good + "  " + name + "\n",
         {DigestSource::Kind::kSumsFile, "given", ""},
         ChecksumVerdict::kVerified,
         Sent::kImage,
         {}},
        {"--sums file that does not name it",
         nullptr,
         other + "  R2460B_V02.bin\n",
         {DigestSource::Kind::kSumsFile, "given", ""},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {"does not name the file", path_}},
        {"--sums file missing",
         nullptr,
         "",
         {DigestSource::Kind::kSumsFile, "missing", ""},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {"Cannot read the sums file", "--sums"}},
        {"--sha256 that matches, beside one that does not",
         "",
         other + "  " + name + "\n",
         {DigestSource::Kind::kDigest, "", good},
         ChecksumVerdict::kVerified,
         Sent::kImage,
         {}},
        {"--sha256 that does not match",
         nullptr,
         "",
         {DigestSource::Kind::kDigest, "", other},
         ChecksumVerdict::kRefused,
         Sent::kNothing,
         {"Expected: " + other, "(--sha256)", good}},
    };
    for (const auto& r : rows) {
        const auto beside = dir_ / "SHA256SUMS";
        // All rows share dir_, so the file or folder of the row before must go first. remove_all
        // takes either, and does not mind if there is none.
        std::filesystem::remove_all(beside);
        // The std::string makes this compare the text; two char pointers would compare addresses.
        if (r.beside && std::string(r.beside) == "<folder>") {
            std::filesystem::create_directory(beside);
        } else if (r.beside) {
            WriteText("SHA256SUMS", r.text);
        }
        DownloadInputs inputs;
        inputs.firmwareDigest = r.source;
        if (r.source.kind == DigestSource::Kind::kSumsFile) {
            // The row holds a bare file name, which becomes a path in the test's folder here.
            // "missing" gets a path but is never written.
            inputs.firmwareDigest.sumsPath = (dir_ / r.source.sumsPath).string();
            if (r.source.sumsPath != "missing") WriteText(r.source.sumsPath, r.text);
        }
        const Outcome out = Run(inputs);
        // Fatal, because the next lines dereference the report; a failure here ends the test and
        // skips the rows that follow.
        ASSERT_TRUE(out.report.firmware) << r.what;
        EXPECT_EQ(out.report.firmware->verdict, r.verdict) << r.what;
        // The image's own digest is reported for every verdict, even when the sums file is
        // malformed or cannot be read.
        EXPECT_EQ(out.report.firmware->sha256, good) << r.what;
        if (r.sent == Sent::kNothing) {
            EXPECT_EQ(out.bytesToCamera, 0u) << r.what;
            EXPECT_TRUE(out.report.checksumRefused) << r.what;
            EXPECT_EQ(out.status, kChecksumRefusedText) << r.what;
            // Exactly one box is expected, and the check is fatal because messages[0] is read
            // next.
            ASSERT_EQ(out.messages.size(), 1u) << r.what;
            for (const auto& part : r.inMessage)
                EXPECT_NE(out.messages[0].find(part), std::string::npos)
                    << r.what << ": no '" << part << "' in\n"
                    << out.messages[0];
        } else {
            EXPECT_EQ(out.status, kUpgradeCompleteText) << r.what;
            EXPECT_TRUE(out.messages.empty()) << r.what;
            ASSERT_EQ(out.images.size(), 1u) << r.what;
            EXPECT_TRUE(out.images[0].accepted) << r.what;
            EXPECT_EQ(out.images[0].bytes, image_) << r.what;
            // kUnchecked and kNotNamed images are sent too, but must not pass for verified ones.
            EXPECT_EQ(out.report.firmware->Verified(), r.verdict == ChecksumVerdict::kVerified)
                << r.what;
            // A match is said on the status line before the handshake; nothing else is.
            const std::vector<std::string> verified{"SHA-256 verified: " + name};
            // The bool counts as 1 or 0 in the iterator sum. For kVerified the range holds the
            // first status shown, which must be the verified line; otherwise both sides are empty.
            EXPECT_EQ(
                std::vector<std::string>(
                    out.shownStatus.begin(),
                    out.shownStatus.begin() + (r.verdict == ChecksumVerdict::kVerified)),
                r.verdict == ChecksumVerdict::kVerified ? verified : std::vector<std::string>{})
                << r.what;
            EXPECT_EQ(out.shownStatus.back(), kUpgradeCompleteText) << r.what;
        }
    }
}

// An image given already read and checked is sent as it is: the file is not read again.
TEST_F(ChecksumDownload, APreparedImageIsSentAsChecked) {
    FirmwareImage prepared;
    // The new folder has no SHA256SUMS, so the default source finds nothing to compare with and
    // the image still loads.
    ASSERT_EQ(LoadFirmwareImage(path_, DigestSource{}, &prepared), ImageLoad::kLoaded);
    // With the file gone, a second read during the download could not succeed, so completion shows
    // that the prepared bytes were used.
    std::filesystem::remove(path_);
    DownloadInputs inputs;
    // Only the address is passed, so prepared has to live until Run returns.
    inputs.firmware = &prepared;
    const Outcome out = Run(inputs);
    EXPECT_EQ(out.status, kUpgradeCompleteText);
    ASSERT_EQ(out.images.size(), 1u);
    EXPECT_EQ(out.images[0].bytes, image_);
}

// Blocks are rounded up for each file: 1024 bytes take one and 1025 take two, which gives the 1000
// + 2000 below. The restart's 3000 ms count once per download, not once per file.
TEST(DownloadDuration, FromTheImageSizesAndThePauses) {
    // Acknowledged: the camera's restart after handshake 1, then a second per block.
    EXPECT_EQ(ExpectedDownloadMs({2500}, false), 3000u + 3 * 1000);
    EXPECT_EQ(ExpectedDownloadMs({1024, 1025}, false), 3000u + 1000 + 2000);
    // Blind: 7 s after handshake 1, 1 s after handshakes 2 and 3; per file 1 s after the
    // header, 7 s after the address frame, a second per block and 3 s after the trailer.
    EXPECT_EQ(ExpectedDownloadMs({2500}, true), 9000u + 1000 + 7000 + 3000 + 3000);
    EXPECT_EQ(DurationText(0), "0 s");
    // Seconds are rounded to the nearest, so 44.6 s gives 45.
    EXPECT_EQ(DurationText(44600), "45 s");
    EXPECT_EQ(DurationText(192000), "3 min 12 s");
    // 16384 s are 4 h 33 min 4 s; from an hour up the seconds are not shown.
    EXPECT_EQ(DurationText(16384000), "4 h 33 min");
}

}  // namespace
}  // namespace kes
