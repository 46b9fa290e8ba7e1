#include "camera/FirmwareDownload.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <vector>

#include "camera/CommandFrame.h"
#include "camera/FirmwareCheck.h"
#include "dvr/SerialPortCtrl.h"

namespace kes {
namespace {

// One acknowledged step: the count the camera's answer moves away from (v), the poll step in
// ms (t) and the number of polls (n) per attempt, the attempts, and the pause that replaces
// the wait in the blind mode.
struct Step {
    uint8_t v;
    uint32_t t;
    uint32_t n;
    int attempts;
    uint32_t blindPauseMs;
};

constexpr Step kHandshake1Step{0x00, 50, 30, 3, 0};
constexpr Step kHandshake2Step{0x10, 100, 20, 3, 1000};
constexpr Step kHandshake3Step{0x20, 100, 20, 3, 1000};
constexpr Step kHeaderStep{0x30, 100, 20, 3, 1000};
constexpr Step kAddressStep{0x40, 300, 30, 3, 7000};
// The camera checks the image before it answers the trailer: one long wait, no resend.
constexpr Step kTrailerStep{0x50, 1000, 70, 1, 3000};

// Pause before handshake 2: the camera restarts into its download mode.
constexpr uint32_t kAfterHandshake1Ms = 3000;
constexpr uint32_t kAfterHandshake1BlindMs = 7000;
// One block per second: the camera writes each block to flash before the next.
constexpr uint32_t kAfterBlockMs = 1000;
// The progress moves on at least this often during a pause, so that the long pauses (the
// camera's restart, the blind mode's address pause) do not look like a stall.
constexpr uint32_t kProgressStepMs = 1000;

// The count after the handshake, where a second file's header starts.
constexpr uint8_t kAfterHandshakeAck = 0x30;

enum class Outcome { kAcked, kTimedOut, kStopped };

uint64_t Blocks(uint64_t size) { return (size + kBlockSize - 1) / kBlockSize; }

// The fixed time of one file besides its blocks: in the blind mode the pauses after the
// header, the address frame and the trailer; acknowledged, the answers, taken as instant.
uint64_t FileOverheadMs(bool blind) {
    return blind ? uint64_t{kHeaderStep.blindPauseMs} + kAddressStep.blindPauseMs +
                       kTrailerStep.blindPauseMs
                 : 0;
}

// The fixed time of one file: its overhead and a second per block.
uint64_t FileMs(uint64_t size, bool blind) {
    return FileOverheadMs(blind) + Blocks(size) * kAfterBlockMs;
}

// What one download needs: the session, the link, time and the window.
class Engine {
  public:
    // The parser and the link's status wake the clock while the engine waits on it.
    Engine(SessionState& s, BusLink& ctrl, Clock& clock, WorkerWindow& window)
        : s_(s), ctrl_(ctrl), clock_(clock), window_(window) {
        s_.m_WorkerWake.Attach(&clock_);
    }
    ~Engine() { s_.m_WorkerWake.Detach(&clock_); }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;

    // The window closes, or the DVR link is gone: a send failed, or the control reported the
    // connection or the port closed (then no answer can come, so no wait runs to its end).
    bool Stopping() const {
        const uint8_t status = s_.m_DvrStatus.load();
        return s_.m_ShuttingDown || linkDown_ || status == dvrstatus::kDisconnected ||
               status == dvrstatus::kSerialPortClosed;
    }

    // The DVR link is gone (the window closing is no loss of the link).
    bool LinkLost() const { return Stopping() && !s_.m_ShuttingDown; }

    // Sends raw bytes; a dead link stops the download: nothing is sent after it.
    bool Send(const uint8_t* data, size_t length) {
        if (Stopping()) return false;
        if (ctrl_.SendData(data, static_cast<uint32_t>(length)) < 0) linkDown_ = true;
        return !linkDown_;
    }

    // A fixed pause of the plan, counted into the progress as it passes.
    bool Pause(uint32_t ms) {
        while (ms != 0) {
            const uint32_t step = std::min(ms, kProgressStepMs);
            clock_.SleepMs(step);
            if (Stopping()) return false;
            ms -= step;
            doneMs_ += step;
            ReportProgress();
        }
        return !Stopping();
    }

    // The progress runs over the plan's fixed pauses (answers taken as instant), the same
    // time the estimate gives; 100 % only once the last image is acknowledged.
    void StartProgress(uint64_t plannedMs) {
        plannedMs_ = plannedMs;
        doneMs_ = 0;
        ReportProgress();
    }
    void ReportProgress() {
        const uint64_t done = std::min(doneMs_, plannedMs_);
        const int percent = plannedMs_ == 0 ? 0 : static_cast<int>(done * 100 / plannedMs_);
        window_.ReportProgress(std::min(percent, 99), plannedMs_ - done);
    }
    void FinishProgress() { window_.ReportProgress(100, 0); }

    // Waits for the count to move away from v: checked at once, then after each of n polls.
    bool WaitForAck(const Step& step) {
        if (s_.m_AckState != step.v) return true;
        // Each poll step ends early when the answer (or the end of the link) comes: the parser
        // and the link's status wake the clock, so nothing polls in between.
        const auto answeredOrStopping = [&] { return s_.m_AckState != step.v || Stopping(); };
        for (uint32_t i = 0; i < step.n; ++i) {
            clock_.SleepUntil(answeredOrStopping, step.t);
            if (Stopping()) return false;
            if (s_.m_AckState != step.v) return true;
        }
        return false;
    }

    // Sends bytes as a step: resent while attempts remain in the acknowledged mode, sent once
    // and followed by the step's pause in the blind mode.
    Outcome SendStep(const uint8_t* data, size_t length, const Step& step) {
        for (int attempt = 0; attempt < step.attempts; ++attempt) {
            if (!Send(data, length)) return Outcome::kStopped;
            if (s_.m_BlindMode)
                return Pause(step.blindPauseMs) ? Outcome::kAcked : Outcome::kStopped;
            if (WaitForAck(step)) return Outcome::kAcked;
            if (Stopping()) return Outcome::kStopped;
        }
        return Outcome::kTimedOut;
    }

    Outcome SendFrame(uint8_t id, uint8_t cmd1, uint8_t cmd2, uint8_t data1, uint8_t data2,
                      const Step& step) {
        const CommandFrame frame = BuildCommandFrame(id, cmd1, cmd2, data1, data2);
        return SendStep(frame.data(), frame.size(), step);
    }

    void SetStatus(const std::string& text) {
        window_.RunOnUi([&] { s_.m_StatusText = text; });
    }
    void SetFileIndex(int32_t value) {
        window_.RunOnUi([&] { s_.m_FileIndexText = std::to_string(value); });
    }

    SessionState& s_;
    BusLink& ctrl_;
    Clock& clock_;
    WorkerWindow& window_;
    bool linkDown_ = false;
    DownloadReport report_;
    uint64_t plannedMs_ = 0;
    uint64_t doneMs_ = 0;
};

void CantOpen(Engine& e, const std::string& path) {
    e.SetStatus("Can't Open the File '" + path + "'");
    e.s_.m_AckState = 0;
}

// An image whose checksum refuses it: the operator is told why, nothing is sent.
void ChecksumRefused(Engine& e, const ImageChecksum& checksum) {
    e.report_.checksumRefused = true;
    e.window_.ShowMessage(checksum.refusal);
    e.SetStatus(kChecksumRefusedText);
    e.s_.m_AckState = 0;
}

// One ticked image: the caller's, already read and checked, or read and checked here. False
// when the download ends before its first frame (the status and the message are set).
bool TakeImage(Engine& e, const std::string& path, const DigestSource& source,
               const FirmwareImage* prepared, FirmwareImage& image,
               std::optional<ImageChecksum>& verdict) {
    if (prepared) {
        image = *prepared;
    } else {
        const ImageLoad load = LoadFirmwareImage(path, source, &image);
        if (load == ImageLoad::kNotOpened) {
            CantOpen(e, path);
            return false;
        }
    }
    verdict = image.checksum;
    if (image.checksum.Refused()) {
        ChecksumRefused(e, image.checksum);
        return false;
    }
    return true;
}

TransferResult Transfer(Engine& e, const std::vector<uint8_t>& image, uint32_t startAddress) {
    SessionState& s = e.s_;
    const auto fail = [&] {
        e.SetStatus(kUpgradeFailedText);
        s.m_AckState = 0;
        e.report_.linkLost = e.LinkLost();
        return TransferResult::kFailed;
    };
    e.report_.blocksSent = 0;
    e.report_.blocks = static_cast<uint32_t>((image.size() + kBlockSize - 1) / kBlockSize);

    const uint8_t id = s.m_Rs485Id;
    const auto length = static_cast<uint32_t>(image.size());
    if (e.SendFrame(id, cmd::kHeader, static_cast<uint8_t>(length >> 16),
                    static_cast<uint8_t>(length >> 8), static_cast<uint8_t>(length),
                    kHeaderStep) != Outcome::kAcked) {
        return fail();
    }
    if (e.SendFrame(id, cmd::kAddress, static_cast<uint8_t>(startAddress >> 16),
                    static_cast<uint8_t>(startAddress >> 8), static_cast<uint8_t>(startAddress),
                    kAddressStep) != Outcome::kAcked) {
        return fail();
    }
    e.SetStatus(kInProgressText);
    e.window_.UpdateControls(false);

    uint8_t sum = 0;
    size_t sent = 0;
    while (sent < image.size()) {
        const size_t block = std::min<size_t>(kBlockSize, image.size() - sent);
        const uint8_t* data = image.data() + sent;
        for (size_t i = 0; i < block; ++i) sum = static_cast<uint8_t>(sum + data[i]);
        if (!e.Send(data, block)) return fail();
        sent += block;
        ++e.report_.blocksSent;
        if (!e.Pause(kAfterBlockMs)) return fail();
    }

    // A camera of type 1 takes the sum alone; the others also the model code.
    std::array<uint8_t, 3> trailer{sum, s.g_ModelCode[0], s.g_ModelCode[1]};
    const size_t trailerLength = s.m_CameraType == 1 ? 1 : 3;
    if (e.SendStep(trailer.data(), trailerLength, kTrailerStep) != Outcome::kAcked) return fail();

    s.m_AckState = 0;
    return TransferResult::kSent;
}

}  // namespace

void BeginDownload(SessionState& state) {
    state.m_StatusText = kReadyText;
    // An answer that came after the last download's count was reset (a camera answering its
    // trailer after the blind pause) must not pass a step of this one.
    state.m_AckState = 0;
    state.m_ReplyState = 0;
    state.m_Downloading = 1;
    state.m_AckBlocked = 0;
}

TransferResult TransferFile(SessionState& state, BusLink& ctrl, Clock& clock, WorkerWindow& window,
                            const std::string& path, uint32_t startAddress) {
    Engine e(state, ctrl, clock, window);
    FirmwareImage image;
    std::optional<ImageChecksum> verdict;
    if (!TakeImage(e, path, DigestSource{}, nullptr, image, verdict)) {
        return verdict ? TransferResult::kRefused : TransferResult::kNotOpened;
    }
    e.StartProgress(FileMs(image.bytes.size(), state.m_BlindMode != 0));
    const TransferResult result = Transfer(e, image.bytes, startAddress);
    if (result == TransferResult::kSent) e.FinishProgress();
    return result;
}

DownloadReport DownloadThread(SessionState& state, BusLink& ctrl, Clock& clock,
                              WorkerWindow& window, const DownloadInputs& inputs) {
    Engine e(state, ctrl, clock, window);
    SessionState& s = state;

    const auto run = [&] {
        if (s.m_ShuttingDown) return;
        const uint8_t id = s.m_Rs485Id;
        if (id == 0) {
            window.ShowMessage(kSelect485IdText);
            return;
        }
        window.UpdateControls(true);

        const int32_t useFirmware = s.m_UseFirmware;
        const int32_t useLoader = s.m_UseLoader;
        std::string firmwarePath;
        std::string loaderPath;
        window.RunOnUi([&] {
            firmwarePath = s.m_FirmwarePath;
            loaderPath = s.m_LoaderPath;
        });
        // Both images are read and checked before the camera is put into its download mode,
        // so that a file that cannot be read, or whose checksum refuses it, ends the download
        // with nothing sent; the bytes checked are the bytes sent.
        FirmwareImage firmwareImage;
        FirmwareImage loaderImage;
        if (useFirmware != 0 && !TakeImage(e, firmwarePath, inputs.firmwareDigest, inputs.firmware,
                                           firmwareImage, e.report_.firmware)) {
            return;
        }
        if (useLoader != 0 && !TakeImage(e, loaderPath, inputs.loaderDigest, inputs.loader,
                                         loaderImage, e.report_.loader)) {
            return;
        }
        // A match is said before the camera is put into its download mode.
        std::string verified;
        for (const FirmwareImage* image : {&firmwareImage, &loaderImage}) {
            if (!image->checksum.Verified()) continue;
            verified += (verified.empty() ? "" : ", ") + FileNameOf(image->path);
        }
        if (!verified.empty()) {
            e.SetStatus(kVerifiedTextPrefix + verified);
            window.UpdateControls(false);
        }
        const std::vector<uint8_t>& firmware = firmwareImage.bytes;
        const std::vector<uint8_t>& loader = loaderImage.bytes;
        std::vector<uint64_t> sizes;
        if (useFirmware != 0) sizes.push_back(firmware.size());
        if (useLoader != 0) sizes.push_back(loader.size());
        e.StartProgress(ExpectedDownloadMs(sizes, s.m_BlindMode != 0));

        const auto handshakeFailed = [&] {
            s.m_AckState = 0;
            e.SetStatus(kUpgradeFailedText);
            e.report_.linkLost = e.LinkLost();
        };
        const Outcome h1 =
            e.SendFrame(id, cmd::kHandshake1.cmd1, cmd::kHandshake1.cmd2, cmd::kHandshake1.data1,
                        cmd::kHandshake1.data2, kHandshake1Step);
        if (h1 != Outcome::kAcked) {
            handshakeFailed();
            if (h1 == Outcome::kTimedOut) window.ShowMessage(kNoResponseText);
            return;
        }
        if (!e.Pause(s.m_BlindMode ? kAfterHandshake1BlindMs : kAfterHandshake1Ms)) {
            handshakeFailed();
            return;
        }
        if (e.SendFrame(id, cmd::kHandshake2.cmd1, cmd::kHandshake2.cmd2, cmd::kHandshake2.data1,
                        cmd::kHandshake2.data2, kHandshake2Step) != Outcome::kAcked ||
            e.SendFrame(id, cmd::kHandshake3, static_cast<uint8_t>(useFirmware + useLoader), 0, 0,
                        kHandshake3Step) != Outcome::kAcked) {
            handshakeFailed();
            return;
        }

        if (useFirmware != 0) {
            e.SetFileIndex(useFirmware);
            window.UpdateControls(false);
            const uint32_t address =
                s.m_LoaderUpgrade == 1 ? kFirmwareAddressLoaderUpgrade : kFirmwareAddress;
            if (Transfer(e, firmware, address) == TransferResult::kFailed) {
                e.SetStatus(kUpgradeFailedText);
                return;
            }
            e.SetStatus(s.m_BlindMode ? kTransferCompleteText : kUpgradeCompleteText);
        }
        if (useLoader != 0) {
            e.SetFileIndex(useFirmware + useLoader);
            window.UpdateControls(false);
            // The handshake is not repeated for a second file: its header is answered from
            // where the handshake left the count.
            if (useFirmware != 0) s.m_AckState = kAfterHandshakeAck;
            if (Transfer(e, loader, kLoaderAddress) == TransferResult::kFailed) {
                e.SetStatus(kUpgradeFailedText);
                return;
            }
            e.SetStatus(kUpgradeCompleteText);
        }
        if (!sizes.empty()) e.FinishProgress();
    };
    run();

    // The ending, whatever happened: the controls are usable again.
    window.UpdateControls(false);
    s.m_BlindMode = 0;
    window.RunOnUi([&] { s.m_FileIndexText = "0"; });
    // The flag goes first: a download started at once from the enabled button must find it
    // clear, or this ending would clear the new download's flag.
    s.m_Downloading = 0;
    for (const int id : kDownloadLockedControls) window.EnableControl(id, true);
    return e.report_;
}

uint64_t ExpectedDownloadMs(const std::vector<uint64_t>& imageSizes, bool blind) {
    uint64_t ms = blind ? uint64_t{kHandshake1Step.blindPauseMs} + kAfterHandshake1BlindMs +
                              kHandshake2Step.blindPauseMs + kHandshake3Step.blindPauseMs
                        : kAfterHandshake1Ms;
    for (const uint64_t size : imageSizes) ms += FileMs(size, blind);
    return ms;
}

std::string DurationText(uint64_t ms) {
    const uint64_t seconds = (ms + 500) / 1000;
    const uint64_t h = seconds / 3600, min = seconds / 60 % 60, s = seconds % 60;
    if (h != 0) {
        // Past an hour the seconds say nothing: rounded to the minute.
        const uint64_t minutes = (seconds + 30) / 60;
        return std::to_string(minutes / 60) + " h " + std::to_string(minutes % 60) + " min";
    }
    if (min != 0) return std::to_string(min) + " min " + std::to_string(s) + " s";
    return std::to_string(s) + " s";
}

}  // namespace kes
