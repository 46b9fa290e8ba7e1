/*
 * Carries out version, upgrade and scan runs over one bus link and turns what happens into printed
 * lines, outcomes per camera and an exit code. Version and upgrade runs take the given cameras in
 * turn; a scan lets a resolver decide whom to ask and when to listen. An upgrade passes through a
 * version read, file checks, a second read that confirms the camera, and the download or its
 * simulation. The session state is shared with the event loop: here its texts and paths are
 * touched inside loop_.Invoke, while its atomic fields are also read directly.
 */
#include "cli/CameraSession.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string_view>
#include <system_error>

#include "camera/FirmwareCheck.h"
#include "camera/FirmwareDownload.h"
#include "camera/ScanResolver.h"
#include "cli/DryRun.h"

namespace kes::cli {
namespace {

// Success is told by the whole status text matching one of these two; UpgradeOne, DownloadExit and
// DryRunOne all depend on it, so a changed wording has to be changed in the constants.
bool IsCompleteText(const std::string& status) {
    return status == kUpgradeCompleteText || status == kTransferCompleteText;
}

// Puts a space for each line break, so that a status of several lines stays one line in messages
// and reports.
std::string OneLine(std::string text) {
    std::replace(text.begin(), text.end(), '\n', ' ');
    return text;
}

double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

std::string Camera(int id) { return "Camera " + std::to_string(id); }

// The sizes of the images a download sends, in order (firmware, loader): the prepared ones',
// else as the files stand.
std::vector<uint64_t> ImageSizes(const UpgradeOptions& upgrade) {
    std::vector<uint64_t> sizes;
    const auto add = [&](const std::string& path,
                         const std::shared_ptr<const FirmwareImage>& image) {
        if (path.empty()) return;
        std::error_code ec;
        // The file is looked at only when no prepared image is held. On failure file_size returns
        // the largest value of its type, so ec is tested and 0 is stored instead; otherwise the
        // expected time and the block count would be absurd.
        const auto size = image ? image->bytes.size() : std::filesystem::file_size(path, ec);
        sizes.push_back(ec ? 0 : size);
    };
    add(upgrade.firmware, upgrade.firmwareImage);
    add(upgrade.loader, upgrade.loaderImage);
    return sizes;
}

// Gives "1 block", but "0 blocks" and "2 blocks"; it suits words that take a plain s.
std::string Plural(uint64_t n, const char* word) {
    return std::to_string(n) + " " + word + (n == 1 ? "" : "s");
}

std::string Join(const std::vector<std::string>& parts, const char* separator) {
    std::string text;
    for (const auto& p : parts) text += (text.empty() ? "" : separator) + p;
    return text;
}

}  // namespace

// Takes apart a text such as "Main - v1.2.3 ,   Loader - v1.0.4" into "1.2.3" and "1.0.4". A text
// of another shape gives two empty parts, and SayFound then falls back to the whole text.
VersionParts SplitVersionText(const std::string& text) {
    static constexpr std::string_view kMain = "Main - v";
    static constexpr std::string_view kLoader = " ,   Loader - v";
    // One line; the loader part follows the last separator, as a version may hold anything.
    if (text.rfind(kMain, 0) != 0 || text.find_first_of("\r\n") != std::string::npos) return {};
    const size_t separator = text.rfind(kLoader);
    // The second test keeps the length in the next statement from wrapping below zero. A separator
    // straight after the prefix is allowed and gives an empty main part.
    if (separator == std::string::npos || separator < kMain.size()) return {};
    return {text.substr(kMain.size(), separator - kMain.size()),
            text.substr(separator + kLoader.size())};
}

std::string EscapeForTerminal(const std::string& text) { return EscapedText(text); }

const char* CameraTypeName(uint8_t type) {
    switch (type) {
        case 1:
            return "1 (B)";
        case 2:
            return "2 (M)";
        case 3:
            return "3 (D)";
        case 4:
            return "4 (S)";
        default:
            return "unknown";
    }
}

// Type 3 picks index 2, 'D'. Types outside 1 to 4 give an empty string, which callers test for and
// print as "unknown" or "none".
std::string CameraTypeLetter(uint8_t type) {
    static const char kLetters[] = "BMDS";
    return type >= 1 && type <= 4 ? std::string(1, kLetters[type - 1]) : std::string();
}

// A block count of 0 means the download ended before there was an image to count through, so there
// is no block number to tell.
std::string WhereLost(const DownloadReport& report) {
    if (report.blocks == 0) return "before the image was sent";
    return "after block " + std::to_string(report.blocksSent) + " of " +
           std::to_string(report.blocks);
}

// Returns the first reason not to use the files, or an empty string. It needs no camera and no
// link, and it goes from the kind of file to its readability to its name.
std::string PrecheckFiles(const UpgradeOptions& upgrade) {
    for (const std::string* path : {&upgrade.firmware, &upgrade.loader}) {
        if (path->empty()) continue;
        // Before it is opened: a pipe would hold the open.
        if (auto refusal = ImageRefusal(*path)) return OneLine(*refusal);
        // Opened just to learn whether it can be read; the contents are loaded later. The error
        // text is taken at once, before another call can change errno.
        std::ifstream in(*path, std::ios::binary);
        if (!in) {
            return "Cannot read '" + *path + "': " + std::strerror(errno) +
                   ". Check the path and the file's permissions.";
        }
    }
    if (!upgrade.firmware.empty()) {
        // The mark in the name and the --loader-upgrade option have to agree: a marked name
        // without the option is refused, and so is the option with an unmarked name. This concerns
        // the firmware path, as that is the slot the option gives a new meaning.
        const bool marked = HasLoaderMark(FileNameOf(upgrade.firmware));
        if (!upgrade.loaderUpgrade && marked)
            return "Please select correct FW file. (The name marks a loader image; add "
                   "--loader-upgrade to write it as a loader.)";
        if (upgrade.loaderUpgrade && !marked)
            return "Please select correct Loader file. (With --loader-upgrade the name must "
                   "have a capital L as its 8th, 9th or 10th character.)";
    }
    return {};
}

// Runs the prechecks, then loads each named file into memory together with its digest verdict. The
// images stay in the options, and UpgradeOne hands the same bytes to the download of each camera
// in the run. An empty string means success.
std::string PrepareImages(UpgradeOptions& upgrade) {
    if (auto refusal = PrecheckFiles(upgrade); !refusal.empty()) return refusal;
    const auto prepare = [](const std::string& path, const DigestSource& source,
                            std::shared_ptr<const FirmwareImage>& slot) -> std::string {
        if (path.empty()) return {};
        auto image = std::make_shared<FirmwareImage>();
        const ImageLoad load = LoadFirmwareImage(path, source, image.get());
        // Stored before the result is judged, so that ImageLines can still show a refused image
        // with its digest.
        slot = image;
        if (load == ImageLoad::kNotOpened)
            return "Cannot read '" + path +
                   "' to its end (it changed, or is no longer a regular file). Check the file.";
        if (load == ImageLoad::kRefused) return image->checksum.refusal;
        return {};
    };
    // A refusal of the firmware returns before the loader is loaded, so the caller gets one reason
    // at a time.
    if (auto refusal = prepare(upgrade.firmware, upgrade.firmwareDigest, upgrade.firmwareImage);
        !refusal.empty())
        return refusal;
    return prepare(upgrade.loader, upgrade.loaderDigest, upgrade.loaderImage);
}

// One line per loaded image, with size, digest and how far the digest was verified. Slots that are
// empty, or whose image holds no bytes, are skipped.
std::vector<std::string> ImageLines(const UpgradeOptions& upgrade) {
    std::vector<std::string> lines;
    for (const auto* image : {upgrade.firmwareImage.get(), upgrade.loaderImage.get()}) {
        if (!image || image->bytes.empty()) continue;
        const ImageChecksum& c = image->checksum;
        std::string line = FileNameOf(image->path) + ": " + Plural(image->bytes.size(), "byte") +
                           ", SHA-256 " + c.sha256;
        switch (c.verdict) {
            case ChecksumVerdict::kVerified:
                line += ", verified against " + c.source;
                break;
            case ChecksumVerdict::kNotNamed:
                line += ", not verified: " + c.note;
                break;
            case ChecksumVerdict::kUnchecked:
                line += ", not verified (no SHA256SUMS beside it, no --sha256 or --sums)";
                break;
            case ChecksumVerdict::kRefused:
                line += ", refused";
                break;
        }
        lines.push_back(line);
    }
    return lines;
}

CameraSession::CameraSession(EventLoop& loop, Clock& clock, SessionState& state, CliWindow& window,
                             std::FILE* out, std::FILE* err, std::string prefix)
    : loop_(loop),
      clock_(clock),
      state_(state),
      window_(window),
      out_(out),
      err_(err),
      prefix_(std::move(prefix)) {}

// Prints the text and also keeps it. While a camera has its turn, lastError_ points to that
// camera's message; outside a turn the text goes to linkError_. In both places a later error
// replaces an earlier one, so the last call decides what a report shows.
void CameraSession::Error(const std::string& text) {
    const std::string line = OneLine(text);
    std::fprintf(err_, "kestrune-cli: %s%s\n", prefix_.c_str(), line.c_str());
    std::fflush(err_);
    if (lastError_)
        *lastError_ = line;
    else
        linkError_ = line;
}

// Goes to the same stream as Error but is not kept, so it does not show up as the reason for a
// camera's failure.
void CameraSession::Note(const std::string& text) {
    std::fprintf(err_, "kestrune-cli: %s%s\n", prefix_.c_str(), OneLine(text).c_str());
    std::fflush(err_);
}

// Results go to the output stream and errors to the other one. The flush lets a reader on a pipe
// see each line when it is said.
void CameraSession::Say(const std::string& line) {
    std::fprintf(out_, "%s%s\n", prefix_.c_str(), line.c_str());
    std::fflush(out_);
}

// Ends one wait for a version and returns the status text if a version came, else an empty string.
// It runs in the event loop because the parser and the status text are used there.
std::string CameraSession::EndVersionRead(ReplyParser& parser) {
    std::string text;
    loop_.Invoke([&] {
        // The flag still being set means that no text has completed by itself, so the parser has
        // to judge the bytes heard so far.
        if (state_.m_ReadingVersion.load()) {
            // The wait is over: one reading of what came, or none (and what came of it is not
            // the start of the next camera's text).
            lastReading_ = parser.EndVersionWait();
            // Leaves the lambda with text still empty; lastReading_ keeps what was heard for the
            // error message.
            if (lastReading_.reading != VersionReading::kText) return;
            // Zero stands for no arrival time yet. A time already noted is kept, since this moment
            // is the end of the wait and may be later.
            if (versionCameMs_.load() == 0) versionCameMs_ = clock_.NowMs();
            window_.UpdateControls(false);
        } else {
            // A text had already come during the wait. The old reading is cleared so that noise
            // heard from an earlier camera is not taken for this one's.
            lastReading_ = {};
            lastReading_.reading = VersionReading::kText;
        }
        text = state_.m_StatusText;
    });
    return text;
}

// Quotes at most 64 of the bytes heard, escaped, but counts them all: 70 bytes show as the first
// 64, then "..." and "(70 bytes)".
std::string CameraSession::HeardText() const {
    constexpr size_t kShown = 64;
    const auto& heard = lastReading_.heard;
    const size_t n = std::min(heard.size(), kShown);
    return "\"" + EscapedBytes(heard.data(), n) + (heard.size() > n ? "..." : "") + "\" (" +
           Plural(heard.size(), "byte") + ")";
}

std::string CameraSession::ReadCameraVersion(uint8_t id, bool alreadyAsked) {
    std::string text = ReadVersion(id, alreadyAsked, 0);
    // Asks again only when something came that was no version text; plain silence ends after the
    // first ask. The limit counts the first read too. Repeats pass false, because a question sent
    // while opening the link covers the first read alone.
    for (int ask = 1; ask < kVersionAsks && text.empty() && HeardNoText() && !Stopped(); ++ask)
        text = ReadVersion(id, false, 0);
    return text;
}

std::string CameraSession::NoisyBusText(uint8_t id) const {
    // The caller must have gone through ReadCameraVersion: the message says kVersionAsks times,
    // which holds because that method gives up on noise only after so many asks.
    const bool several = lastReading_.reading == VersionReading::kAmbiguous;
    return Camera(id) + " answered Read Version" + Where() + ", but " +
           (several ? "what came reads as more than one version text"
                    : "what came is no version text") +
           " (heard " + HeardText() + ", asked " + std::to_string(kVersionAsks) +
           " times): the bus is noisy. Check the wiring, the termination and the bias resistors "
           "(docs/wiring.md), then run again.";
}

// --- version ---

int CameraSession::ForEachCamera(const std::vector<int>& ids,
                                 const std::function<bool(size_t, CameraOutcome&)>& one) {
    // CloseLink is also called when opening failed, and it decides the final exit code on both
    // paths.
    if (int rc = OpenLink(); rc != kExitOk) return CloseLink(rc);
    // The first camera that fails sets the code of the run. Later ones still get their turn and do
    // not change it.
    int rc = kExitOk;
    for (size_t i = 0; i < ids.size() && !Stopped(); ++i) {
        if (watch_ && !watch_->Begin(ids[i])) break;
        const auto start = std::chrono::steady_clock::now();
        CameraOutcome outcome;
        outcome.id = ids[i];
        // Errors reported from here on belong to this camera. The pointer has to be reset before
        // the outcome goes out of scope, or the next Error would write into a dead object.
        lastError_ = &outcome.message;
        const bool keep = one(i, outcome);
        lastError_ = nullptr;
        // A callback returns false when the run was stopped in the middle of a read; the
        // half-finished outcome is then left out of the list.
        if (!keep) break;
        outcome.seconds = SecondsSince(start);
        if (outcome.exitCode != kExitOk && rc == kExitOk) rc = outcome.exitCode;
        outcomes_.push_back(outcome);
        if (watch_) watch_->End(outcome);
    }
    // Kept for comparison, so that an error from before the close is not blamed on the last
    // camera.
    const std::string before = linkError_;
    rc = CloseLink(rc);
    // A link lost during a camera's turn is told as the link closes: that is the camera's last
    // error too, which a report shows beside it.
    if (!outcomes_.empty() && linkError_ != before && !linkError_.empty()) {
        CameraOutcome& last = outcomes_.back();
        // Filled in only where that camera failed and has no message of its own.
        if (last.exitCode != kExitOk && last.message.empty()) last.message = linkError_;
    }
    return rc;
}

// Prints the version and type of each camera asked. Noise and silence both leave the text empty,
// so noise is tested first; they share an exit code but give different advice.
int CameraSession::Version(const std::vector<int>& ids) {
    return ForEachCamera(ids, [&](size_t i, CameraOutcome& outcome) {
        const auto id = static_cast<uint8_t>(outcome.id);
        const std::string text = ReadCameraVersion(id, i == 0 && AskedOnOpen());
        if (Stopped()) return false;
        if (text.empty() && HeardNoText()) {
            Error(NoisyBusText(id));
            outcome.result = "unreadable answer";
            outcome.exitCode = kExitNoAnswer;
            return true;
        }
        if (text.empty()) {
            Error(Camera(id) + " does not answer" + Where() +
                  ". Check the RS485 ID (--id), the port and the wiring.");
            outcome.result = "no answer";
            outcome.exitCode = kExitNoAnswer;
            return true;
        }
        outcome.versionBefore = text;
        outcome.result = "answered";
        outcome.cameraType = CameraTypeLetter(state_.m_CameraType.load());
        record_.Read(outcome, state_.m_ModelVariant.load());
        // The text came over the wire and may hold control characters, so it is escaped before it
        // reaches the terminal.
        Say("camera " + std::to_string(id) + ": " + EscapeForTerminal(text));
        Say(std::string("camera type: ") + CameraTypeName(state_.m_CameraType.load()));
        return true;
    });
}

// --- upgrade ---

int CameraSession::UpgradeOne(const UpgradeOptions& upgrade, CameraOutcome& outcome) {
    FileCheckResult check;
    // The choice of files is written to the session state and judged in one go inside the loop, so
    // nothing else running there sees half of it. A refusal returns before the download is begun.
    loop_.Invoke([&] {
        state_.m_FirmwarePath = upgrade.firmware;
        state_.m_LoaderPath = upgrade.loader;
        state_.m_UseFirmware = upgrade.firmware.empty() ? 0 : 1;
        state_.m_UseLoader = upgrade.loader.empty() ? 0 : 1;
        state_.m_LoaderUpgrade = upgrade.loaderUpgrade ? 1 : 0;
        FileCheckInput in = FileCheckInputFrom(state_);
        LinkFileCheckInput(in);
        check = CheckFirmwareFiles(in);
    });
    if (!check.accepted) {
        Error(check.refusal);
        outcome.result = "refused";
        return kExitFileRefused;
    }
    if (auto refusal = CheckImageSizes(!upgrade.firmware.empty(), upgrade.firmware,
                                       !upgrade.loader.empty(), upgrade.loader)) {
        Error(*refusal);
        outcome.result = "refused";
        return kExitFileRefused;
    }
    // Skipped for a dry run, which sends no image, and for a camera without a first answer, where
    // there is nothing to compare with.
    if (ReadsVersions() && !outcome.versionBefore.empty() && !upgrade.dryRun) {
        // The type that chose the image is confirmed just before anything of the download
        // goes out: on a noisy bus one reading may be wrong, two that agree are not.
        const uint8_t type = state_.m_CameraType.load();
        const std::string again = ReadVersion(static_cast<uint8_t>(outcome.id), false, 0);
        if (Stopped()) return Interrupted() ? kExitInterrupted : kExitNoAnswer;
        // Text and type must both agree with the first reading. The type is compared with the
        // value saved before the second read, since that read may set it anew.
        if (again != outcome.versionBefore || state_.m_CameraType.load() != type) {
            Error(Camera(outcome.id) + " gave two different answers to Read Version" + Where() +
                  ": \"" + EscapeForTerminal(outcome.versionBefore) + "\", then " +
                  (again.empty() ? (HeardNoText() ? "no version text (heard " + HeardText() + ")"
                                                  : std::string("nothing"))
                                 : "\"" + EscapeForTerminal(again) + "\"") +
                  ". Its camera type decides which image fits, so nothing was sent: the bus is "
                  "noisy. Check the wiring, the termination and the bias resistors "
                  "(docs/wiring.md), then run again.");
            outcome.result = "type not confirmed";
            return kExitNoAnswer;
        }
    }
    loop_.Invoke([&] {
        ApplyFileCheck(state_, check);
        if (!upgrade.dryRun) BeginDownload(state_);
    });
    const std::vector<uint64_t> sizes = ImageSizes(upgrade);
    // Has to be read after ApplyFileCheck, as the file check chooses the mode. The expected time
    // and the progress plan both depend on it.
    const bool blind = state_.m_BlindMode.load() != 0;
    const uint64_t expectedMs = ExpectedDownloadMs(sizes, blind);
    outcome.expectedSeconds = static_cast<double>(expectedMs) / 1000.0;
    uint64_t blocks = 0, bytes = 0;
    for (const uint64_t size : sizes) {
        // Rounds up: an image one byte longer than two full blocks counts as three, while a size
        // of 0 adds no block.
        blocks += (size + kBlockSize - 1) / kBlockSize;
        bytes += size;
    }
    Say("camera " + std::to_string(outcome.id) + ": " + Plural(bytes, "byte") + " in " +
        Plural(blocks, "block") + (blind ? ", without answers" : "") +
        ": the upgrade will take about " + DurationText(expectedMs));

    DownloadInputs inputs;
    inputs.firmwareDigest = upgrade.firmwareDigest;
    inputs.loaderDigest = upgrade.loaderDigest;
    // Plain pointers into the images that the options own, so the options must outlive the
    // download. They are null when no image was prepared.
    inputs.firmware = upgrade.firmwareImage.get();
    inputs.loader = upgrade.loaderImage.get();
    // The dry run leaves here, before the progress window is set up and before the record or the
    // link takes part.
    if (upgrade.dryRun) return DryRunOne(inputs, expectedMs, outcome);

    window_.SetPlan(sizes, blind);
    window_.showProgress = true;
    window_.UpdateControls(false);
    window_.SetProgress(0);
    const auto start = std::chrono::steady_clock::now();
    // The download has to use the link that the record returns and not Link() itself, so that the
    // record can take part in what is sent. Upgrade closes the entry with record_.End.
    BusLink& link = record_.Begin(Link(), outcome, upgrade, state_.m_ModelRev.load() + 1,
                                  static_cast<uint32_t>(blocks));
    // Called as a plain function: it runs to its end on this thread, and the report is complete
    // when it returns.
    const DownloadReport report = DownloadThread(state_, link, clock_, window_, inputs);
    outcome.actualSeconds = SecondsSince(start);
    window_.showProgress = false;

    std::string status;
    loop_.Invoke([&] { status = state_.m_StatusText; });
    const auto messages = window_.TakeMessages();
    outcome.result = OneLine(status);
    // An interruption and a lost port are tested before the status text, because after either one
    // that text says little about whether the camera took the image.
    if (Interrupted()) return kExitInterrupted;
    if (LinkLost()) {
        lostAt_ = WhereLost(report);
        return kExitPortLost;  // closing the link says why
    }
    if (IsCompleteText(status) && !report.checksumRefused) {
        Say("camera " + std::to_string(outcome.id) + ": the upgrade took " +
            DurationText(static_cast<uint64_t>(outcome.actualSeconds * 1000)) + " (expected " +
            DurationText(expectedMs) + ")");
    }
    return DownloadExit(status, messages, report);
}

// Turns a finished download into an exit code and prints the reasons. The order matters: success
// first, then a refused checksum, a silent camera, a file that did not open, a lost link, and last
// the general failure. Real and simulated downloads both end here, so they give the same codes.
int CameraSession::DownloadExit(const std::string& status, const std::vector<std::string>& messages,
                                const DownloadReport& report) {
    if (IsCompleteText(status) && !report.checksumRefused) return kExitOk;
    if (report.checksumRefused) {
        for (const auto& m : messages) Error(m);
        return kExitFileRefused;
    }
    for (const auto& m : messages) {
        // Only this message gets advice added and ends the search; messages before it have been
        // printed by then.
        if (m == kNoResponseText) {
            Error(m + ". The camera does not answer the download; check --id and the wiring.");
            return kExitNoAnswer;
        }
        Error(m);
    }
    // A test for how the text starts, so whatever follows the opening words does not matter.
    if (status.rfind("Can't Open the File", 0) == 0) {
        Error(status);
        return kExitFileRefused;
    }
    if (report.linkLost) {
        Error(status + " " + LinkLostText(WhereLost(report)));
        return kExitTransferFailed;
    }
    Error(status + " The camera did not take the image; check the link and try again.");
    return kExitTransferFailed;
}

// Runs the download against a simulated camera with the ID and type of the real one, then reports
// it as if it had been real, with the expected time of the true upgrade beside the simulated one.
int CameraSession::DryRunOne(const DownloadInputs& inputs, uint64_t expectedMs,
                             CameraOutcome& outcome) {
    const std::string camera = "camera " + std::to_string(outcome.id);
    const uint8_t type = state_.m_CameraType.load();
    DryRunResult result;
    loop_.Invoke([&] {
        result = RunDryDownload(state_, DryRunCamera(state_.m_Rs485Id.load(), type), inputs);
        // The real session sends nothing: the mode the file check chose is the simulation's.
        state_.m_BlindMode = 0;
    });
    // Time on the simulation's own clock, not the time this call took.
    outcome.actualSeconds = static_cast<double>(result.virtualMs) / 1000.0;
    outcome.result = "dry run: " + OneLine(result.status);
    const std::string simulated =
        "strict simulated camera, type " +
        (CameraTypeLetter(type).empty() ? std::string("none") : CameraTypeLetter(type));
    const std::string untouched = " Nothing but Read Version was sent to the real camera.";
    // The completion text alone is not enough: the simulated camera may have noted refusals even
    // so, and a refused checksum counts as failure too.
    if (IsCompleteText(result.status) && result.refusals.empty() &&
        !result.report.checksumRefused) {
        Say("dry run: " + camera + " took every file (" + simulated + "):");
        for (const auto& line : DescribeTakenFiles(result)) Say("  " + line);
        Say("dry run: the real upgrade will take about " + DurationText(expectedMs) +
            " (simulated: " + DurationText(result.virtualMs) + ")." + untouched);
        return kExitOk;
    }
    if (!result.refusals.empty()) {
        // The camera answered with its refusal: the transfer failed, as it would for real.
        Error("dry run: " + camera + " would refuse the upgrade (" + simulated +
              "): " + Join(result.refusals, "; ") + "." + untouched);
        return kExitTransferFailed;
    }
    return DownloadExit(result.status, result.messages, result.report);
}

int CameraSession::Upgrade(const std::vector<int>& ids, const UpgradeOptions& upgrade) {
    // For each camera: read the version, decide whether to go on, send, then read the version
    // again. Without version reads the ID is just selected, and the type already held in the state
    // is used.
    return ForEachCamera(ids, [&](size_t i, CameraOutcome& outcome) {
        const auto id = static_cast<uint8_t>(outcome.id);
        const bool versions = ReadsVersions();
        if (versions) {
            outcome.versionBefore = ReadCameraVersion(id, i == 0 && AskedOnOpen());
            if (Stopped()) return false;
            outcome.cameraType = CameraTypeLetter(state_.m_CameraType.load());
            if (outcome.versionBefore.empty() && HeardNoText()) {
                // It answered: a blind download is for a camera that stays silent, and this
                // one's type, which decides the image, is not known.
                Error(NoisyBusText(id) + " Nothing was sent.");
                outcome.result = "unreadable answer";
                outcome.exitCode = kExitNoAnswer;
                return true;
            }
            // With --blind a silent camera passes this test and goes on with an empty version,
            // which also skips the second reading in UpgradeOne.
            if (outcome.versionBefore.empty() && !upgrade.blind) {
                // Without a type the download would go blind and could never tell a missing
                // camera from a finished upgrade: ask for that explicitly.
                Error(Camera(id) + " does not answer Read Version" + Where() +
                      ". Check the RS485 ID (--id), the port and the wiring; for a camera that "
                      "cannot answer, add --blind to send without waiting.");
                outcome.result = "no answer";
                outcome.exitCode = kExitNoAnswer;
                return true;
            }
            if (!outcome.versionBefore.empty()) {
                record_.Read(outcome, state_.m_ModelVariant.load());
                Say("camera " + std::to_string(id) + ": " +
                    EscapeForTerminal(outcome.versionBefore));
            }
        } else {
            SelectCamera(id);
            outcome.cameraType = CameraTypeLetter(state_.m_CameraType.load());
        }
        // A refusal here passes over this camera without sending; returning true keeps its outcome
        // and lets the next one have its turn.
        if (watch_ && !watch_->Send(outcome)) return true;
        outcome.exitCode = UpgradeOne(upgrade, outcome);
        // Called on every way out of UpgradeOne, also when that returned before the record's
        // Begin.
        record_.End(outcome);
        // Read again only after a real upgrade that succeeded. If the camera stays silent now,
        // versionAfter is left empty and the exit code does not change.
        if (outcome.exitCode == kExitOk && versions && !Stopped() && !upgrade.dryRun) {
            outcome.versionAfter = ReadVersion(id, false, 0);
            // The record keeps what the camera says after its upgrade: a later run of the same
            // upgrade tells by it whether the camera still has the image.
            if (!outcome.versionAfter.empty()) {
                // A copy is changed, so the outcome itself still shows the version from before the
                // upgrade.
                CameraOutcome after = outcome;
                after.versionBefore = outcome.versionAfter;
                record_.Read(after, state_.m_ModelVariant.load());
            }
        }
        return true;
    });
}

// --- scan ---

void CameraSession::SayFound(const std::string& where, const CameraOutcome& o) {
    // A text that cannot be split is shown whole as the main version, with "-" for the loader.
    const VersionParts parts = SplitVersionText(o.versionBefore);
    Say(where + ": type " + (o.cameraType.empty() ? "unknown" : o.cameraType) + ", main " +
        EscapeForTerminal(parts.main.empty() ? o.versionBefore : parts.main) + ", loader " +
        (parts.loader.empty() ? "-" : EscapeForTerminal(parts.loader)));
}

void CameraSession::ShowScanProgress(int asked, int total, int found) {
    // The line is redrawn in place with a carriage return, which would only clutter a file or a
    // pipe.
    if (!window_.Terminal()) return;
    constexpr int kWidth = 30;
    // Whole-number share of the 30 places: 8 of 32 asked gives 240 / 32 = 7 marks and 23 dots. The
    // lower bound of 1 prevents a division by zero.
    const int filled = asked * kWidth / std::max(total, 1);
    std::fprintf(out_, "\r%sscan [%s%s] %d/%d, %d found", prefix_.c_str(),
                 std::string(filled, '#').c_str(), std::string(kWidth - filled, '.').c_str(), asked,
                 total, found);
    // Ends the redrawn line once the sweep is complete, so that later output starts on a line of
    // its own.
    if (asked == total) std::fputc('\n', out_);
    std::fflush(out_);
}

namespace {

// The --wait that would have taken an answer this late on the first ask: rounded up to the
// next 100 ms, with 100 ms to spare, within what --wait takes.
uint32_t WaitFor(uint64_t latencyMs) {
    // Before the clamp, 230 ms becomes 300 and then 400; an exact 300 is not rounded further and
    // gives 400 as well.
    const uint64_t rounded = (latencyMs + 99) / 100 * 100 + 100;
    return static_cast<uint32_t>(std::clamp<uint64_t>(rounded, kScanReplyWindowMs, kVersionWaitMs));
}

}  // namespace

int CameraSession::Scan(const ScanOptions& scan) {
    if (int rc = OpenLink(); rc != kExitOk) return CloseLink(rc);
    // Both ends are included: 1 to 32 makes 32 IDs.
    const int total = scan.to - scan.from + 1;
    ScanResolver::Options options;
    options.from = scan.from;
    options.to = scan.to;
    options.windowMs = scan.waitMs;
    options.versionWaitMs = kVersionWaitMs;
    ScanResolver resolver(options);
    // Next and Took take turns: the result of a step has to be handed over before the next step is
    // asked for, because later steps depend on it. An interruption ends the loop, and what was
    // found so far is still listed.
    for (ScanResolver::Step step = resolver.Next();
         step.what != ScanResolver::Do::kDone && !Stopped(); step = resolver.Next()) {
        std::string text;
        const auto id = static_cast<uint8_t>(step.id);
        // A window as long as a version read's is a version read's own wait.
        const uint32_t window = step.windowMs >= kVersionWaitMs ? 0 : step.windowMs;
        if (step.what == ScanResolver::Do::kAsk) {
            // A question sent while opening the link stands for the very first ask of the sweep;
            // later asks of the same ID have to send their own.
            text = ReadVersion(id, step.sweep && step.id == scan.from && AskedOnOpen(), window);
        } else {
            text = ListenForVersion(window);
        }
        if (Stopped()) break;
        const uint64_t came = versionCameMs_.load();
        // Without a text there is no arrival time, and the present moment takes its place.
        resolver.Took(text, state_.m_CameraType.load(), versionAskedMs_.load(),
                      came != 0 ? came : clock_.NowMs());
        for (const std::string& note : resolver.TakeNotes()) Note(note);
        // Only sweep steps move the bar; extra asks and listening do not, so it cannot pass the
        // total.
        if (step.sweep) {
            ShowScanProgress(resolver.SweepAsked(), total, static_cast<int>(resolver.TextsSeen()));
        }
    }
    // Outcomes are built after the loop, since a late text may belong to another ID than the one
    // being asked when it came; the resolver's list is the settled one.
    for (const auto& [id, camera] : resolver.Cameras()) {
        CameraOutcome outcome;
        outcome.id = id;
        outcome.versionBefore = camera.text;
        outcome.cameraType = CameraTypeLetter(camera.type);
        outcome.result = "answered";
        outcomes_.push_back(outcome);
    }
    const uint32_t slowest = resolver.SlowestMs();
    const uint64_t unexplained = resolver.UnexplainedMs();
    std::sort(outcomes_.begin(), outcomes_.end(),
              [](const CameraOutcome& a, const CameraOutcome& b) { return a.id < b.id; });
    for (const auto& o : outcomes_) {
        SayFound("camera " + std::to_string(o.id), o);
        record_.Read(o, state_.m_ModelVariant.load());
    }
    if (!Stopped() && slowest > scan.waitMs) {
        Note("A camera answers later than the scan's window of " + std::to_string(scan.waitMs) +
             " ms; scan with --wait " + std::to_string(WaitFor(slowest)) +
             " to find such cameras on the first ask.");
    }
    int rc = kExitOk;
    // Nonzero means a text was heard that could not be tied to an ID. Its lateness becomes the
    // suggested --wait.
    if (!Stopped() && unexplained != 0) {
        Error(
            "A version text came that no ID gave again when asked alone: a camera answers "
            "late, or not every time. Scan again with --wait " +
            std::to_string(WaitFor(unexplained)) + ".");
    }
    // Told only for a scan that ran to its end; a stopped one has not asked all its IDs, so
    // finding nothing proves nothing.
    if (!Stopped() && outcomes_.empty()) {
        Error("No camera answered on IDs " + std::to_string(scan.from) + " to " +
              std::to_string(scan.to) + Where() + ". Check the port and the wiring.");
        rc = kExitNoAnswer;
    }
    return CloseLink(rc);
}

}  // namespace kes::cli
