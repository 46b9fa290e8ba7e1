// The download engine: three handshake frames, then per file a header with its length, an
// address frame, the image in blocks of up to 1024 bytes one per second and a checksum
// trailer. In the acknowledged mode every frame waits for the camera's reply, which the
// reply parser counts into m_AckState; in the blind mode each is followed by a fixed pause.
//
// Threads: DownloadThread and TransferFile run on a worker. They poll the atomic fields of
// the session, send through the DVR control, pause on the injected clock and reach the
// window and the session's texts only through WorkerWindow. BeginDownload runs on the UI
// thread before the worker starts.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "camera/FirmwareImage.h"
#include "core/BusLink.h"
#include "core/Clock.h"
#include "core/ControlIds.h"
#include "core/SessionState.h"
#include "core/WorkerWindow.h"
#include "dvr/SerialPortCtrl.h"  // the DVR link is one of the links, and its status codes

namespace kes {

// Start addresses of the images in the camera's flash.
constexpr uint32_t kFirmwareAddress = 0x4000;
constexpr uint32_t kFirmwareAddressLoaderUpgrade = 0x0;
constexpr uint32_t kLoaderAddress = 0x2C000;

constexpr uint32_t kBlockSize = 1024;

// The controls a running download disables and its ending enables again.
constexpr std::array<int, 4> kDownloadLockedControls = {ctl::kDownload, ctl::kReadVersion,
                                                        ctl::kUseFirmware, ctl::kUseLoader};

enum class TransferResult { kSent, kFailed, kNotOpened, kRefused };

// Texts of the status line and the message boxes of a download.
inline constexpr char kReadyText[] = "Ready";
inline constexpr char kInProgressText[] = "Firmware upgrade in progress";
inline constexpr char kUpgradeCompleteText[] = "Firmware upgrade is complete!";
inline constexpr char kTransferCompleteText[] = "Firmware transfer is complete!";
inline constexpr char kUpgradeFailedText[] = "Fail to firmware upgrading!";
inline constexpr char kNoResponseText[] = "Camera is not response\nPlease check RS485ID";
inline constexpr char kSelect485IdText[] = "Please select a 485ID";
// The status line once the images' checksums matched, before the handshake: with their names.
inline constexpr char kVerifiedTextPrefix[] = "SHA-256 verified: ";
// The status line when an image's checksum refused it (its message box says why).
inline constexpr char kChecksumRefusedText[] =
    "Firmware file refused by its checksum: nothing sent";

// UI-thread part of the start, after the file check accepted and before the worker starts:
// status "Ready", m_Downloading 1, m_AckBlocked 0. The dialog resets the progress bar,
// disables kDownloadLockedControls, starts DownloadThread and refreshes the controls.
void BeginDownload(SessionState& state);

// How a download ended, beyond the status line: for a technician's report of a lost link,
// and what was known of the images sent.
struct DownloadReport {
    bool linkLost = false;    // the DVR link went (not the window closing)
    uint32_t blocksSent = 0;  // blocks of the last file begun that went out
    uint32_t blocks = 0;      // that file's number of blocks; 0 when none was begun
    // The checksum verdict of each ticked image once it was read (nullopt: not read).
    std::optional<ImageChecksum> firmware;
    std::optional<ImageChecksum> loader;
    bool checksumRefused = false;  // an image's checksum ended the download, nothing sent
};

// What the caller knows of the images beyond the session: where each one's digest comes from
// (by default a SHA256SUMS beside it), or the image already read and checked (kestrune-cli
// reads its files once for every camera of a run; the caller has refused a refused one).
struct DownloadInputs {
    DigestSource firmwareDigest;
    DigestSource loaderDigest;
    const FirmwareImage* firmware = nullptr;
    const FirmwareImage* loader = nullptr;
};

// The whole download; always leaves through its ending, which enables the controls again.
// Every chosen image is read before the first frame and held against its checksum: one that
// cannot be read ends it with "Can't Open the File '...'" and nothing sent; one whose checksum
// refuses it ends it with the refusal's message box, kChecksumRefusedText and nothing sent.
DownloadReport DownloadThread(SessionState& state, BusLink& ctrl, Clock& clock,
                              WorkerWindow& window, const DownloadInputs& inputs = {});

// How long a download of images of these sizes (in order: firmware, loader) takes when the
// camera answers every frame at once: the protocol's own pauses (the camera's restart after
// handshake 1, one second per block; in the blind mode every frame's fixed pause). A running
// download reports its progress against it (WorkerWindow::ReportProgress): the share of these
// pauses that has passed, and the rest as the time left.
uint64_t ExpectedDownloadMs(const std::vector<uint64_t>& imageSizes, bool blind);
// A duration for a person, rounded to the second: "45 s", "3 min 12 s", "4 h 33 min".
std::string DurationText(uint64_t ms);

// Sends one file to startAddress. The file is read once, before its header, so that the
// header, the blocks and the checksum describe the same bytes; a SHA256SUMS beside it that
// refuses it ends it with its message box and nothing sent (kRefused).
TransferResult TransferFile(SessionState& state, BusLink& ctrl, Clock& clock, WorkerWindow& window,
                            const std::string& path, uint32_t startAddress);

}  // namespace kes
