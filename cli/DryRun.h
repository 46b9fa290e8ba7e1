// The dry run of an upgrade: the whole download, handshakes to trailer, run by the same engine
// as a real one against an in-process strict simulated camera (camsim) of the real camera's
// type, with every pause in virtual time. It tells whether the camera would take the images
// (model code, trailer length, start address, length, each file's role) and how long the real
// upgrade takes, before a byte of them goes to the real camera.
//
// Threads: runs wholly on the calling thread; the simulated camera answers within each send.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "camera/FirmwareDownload.h"
#include "camsim/CameraBus.h"
#include "core/SessionState.h"

namespace kes::cli {

// A strict simulated camera at this ID of this type (1..4 = B, M, D, S; 0 = none, which takes
// any model code).
camsim::CameraConfig DryRunCamera(uint8_t id, uint8_t cameraType);

struct DryRunResult {
    DownloadReport report;
    std::string status;                 // the download's last status text
    std::vector<std::string> messages;  // the message boxes it would show
    // What the simulated camera refused, in words ("model code: FF FF, the camera takes 01 00");
    // empty when it took everything.
    std::vector<std::string> refusals;
    std::vector<camsim::ReceivedImage> images;  // what the camera received, in order
    uint64_t virtualMs = 0;                     // how long the download took in virtual time
};

// Runs the download that DownloadThread would run for `session` (its ID, files, model code,
// mode and camera type, after the file check applied its outcome) against `camera`. The
// session itself is not touched.
DryRunResult RunDryDownload(const SessionState& session, const camsim::CameraConfig& camera,
                            const DownloadInputs& inputs);

// One line per file the camera took: "file 1 of 2 (main image): address 0x4000, 2500 bytes
// in 3 blocks, trailer of 3 bytes with model code 01 00".
std::vector<std::string> DescribeTakenFiles(const DryRunResult& result);

}  // namespace kes::cli
