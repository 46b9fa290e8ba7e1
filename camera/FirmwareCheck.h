// The checks that decide whether a download may start: the DVR link, the file choice, the
// firmware file's name against the camera type, the model revision and the coax mode; and
// from the same name the model code of the checksum trailer and whether the download waits
// for replies. Pure functions over their inputs; the dialog shows the refusal or applies
// the outcome.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/SessionState.h"

namespace kes {

// The part of a path after its last separator of this platform (the whole path without one).
std::string FileNameOf(std::string_view path);

// A loader image has a capital L as the 8th, 9th or 10th character of its file name.
bool HasLoaderMark(std::string_view name);

struct FileCheckInput {
    bool dvrConnected = false;
    bool dvrPortOpen = false;
    std::string firmwarePath;
    std::string loaderPath;
    int32_t modelRev = 1;  // 0 = Rev1.0, 1 = Rev2.0
    bool cocMode = false;
    uint8_t cameraType = 0;
    bool prefixedVersion = false;
    std::array<uint8_t, 2> currentModelCode{};  // kept when a name sets none
};

struct FileCheckResult {
    bool accepted = false;
    // Refused: the message for the operator, and whether the controls are refreshed first.
    std::string refusal;
    bool refreshBeforeRefusal = false;
    // Accepted: the model code for the trailer (the current one when not set) and the mode.
    std::array<uint8_t, 2> modelCode{};
    bool modelCodeSet = false;
    bool blindMode = false;
};

// The input of a check as it stands in the session (UI thread).
FileCheckInput FileCheckInputFrom(const SessionState& state);

// The steps of the Download button before the start: link, file choice, name rules.
FileCheckResult CheckFirmwareFiles(const FileCheckInput& in);

// Writes an accepted outcome (g_ModelCode, m_BlindMode); a refusal changes nothing.
void ApplyFileCheck(SessionState& state, const FileCheckResult& result);

// The header frame carries the length in 24 bits: an image of this size or more cannot be
// described to the camera.
constexpr uint64_t kMaxImageSize = uint64_t{1} << 24;

// Refusal texts for an image that cannot be sent.
std::string TooLargeMessage(std::string_view path);
std::string EmptyImageMessage(std::string_view path);
std::string NotAFileMessage(std::string_view path);

// Why the image at path cannot be sent: not a regular file (a folder, a pipe, a device), empty,
// or 16 MiB or more. nullopt when it fits, and when it is missing or cannot be examined: the
// download reads every image before it sends anything and reports such a file then.
std::optional<std::string> ImageRefusal(const std::string& path);

// Run after the name check: the refusal text for the first ticked file (firmware, then
// loader) that ImageRefusal refuses; nothing when all fit.
std::optional<std::string> CheckImageSizes(bool useFirmware, const std::string& firmwarePath,
                                           bool useLoader, const std::string& loaderPath);

}  // namespace kes
