/*
 * Decides from the link flags, the learned camera type and characters at fixed positions of the
 * firmware file's name whether a download may start, and with which model code and mode.
 * CheckFirmwareFiles tests link and file choice, then hands the name to ModelPath or CoaxPath; the
 * session stays as it is until ApplyFileCheck writes the result. CheckImageSizes separately looks
 * at the kind and size of the ticked images, not at their content.
 */
#include "camera/FirmwareCheck.h"

#include <algorithm>
#include <filesystem>
#include <string>
#include <system_error>

#include "camera/platform/PathSeparator.h"

namespace kes {
namespace {

constexpr char kNotConnected[] =
    "DVR is not Connected!\n\nPlease Use the Connect button to access the DVR.";
constexpr char kPortNotOpen[] = "Serial port is not opened!\n\nPlease Check the DVR status.";
constexpr char kNoFile[] =
    "There is no selected firmware upgrade file!\n\nSelect the file to upgrade.";
constexpr char kCheckModel[] = "Please check the camera model.";
constexpr char kRev1[] =
    "Camera model is Rev 1.0.\nPlease select correct FW file for your camera model.";
constexpr char kRev2[] =
    "Camera model is Rev 2.0.\nPlease select correct FW file for your camera model.";
constexpr char kNonPoc[] = "Camera model is Non-PoC.\nPlease select correct camera model.";
constexpr char kTypeB[] =
    "Camera model is R2460B.\nPlease select correct FW file for your camera model.";
constexpr char kTypeAf[] =
    "Camera model is R2460AF.\nPlease select correct FW file for your camera model.";
constexpr char kTypeD[] =
    "Camera model is R2460D(Non-AF).\nPlease select correct FW file for your camera model.";
constexpr char kTypeBm[] =
    "Camera model is R2460BM.\nPlease select correct FW file for your camera model.";

// The file name's character at a position, counted in characters rather than bytes (a name
// may hold letters beyond ASCII); beyond its end there is none, which equals no letter or digit.
class Name {
  public:
    explicit Name(std::string_view utf8) {
        for (size_t i = 0; i < utf8.size();) {
            const auto lead = static_cast<unsigned char>(utf8[i]);
            // The lead byte tells the length of the whole UTF-8 sequence: 0xC3 >> 5 is 6, so a
            // two-byte accented letter takes one position. Counted in bytes, it would shift every
            // position tested after it. A stray continuation byte counts as one character.
            const size_t length = lead < 0x80         ? 1
                                  : lead >> 5 == 0x6  ? 2
                                  : lead >> 4 == 0xE  ? 3
                                  : lead >> 3 == 0x1E ? 4
                                                      : 1;
            chars_.push_back(length == 1 ? static_cast<char32_t>(lead) : kOther);
            // A sequence cut off by the end of the name advances only over the bytes left, so i
            // stops exactly at the size.
            i += std::min(length, utf8.size() - i);
        }
    }
    char32_t operator[](size_t i) const { return i < chars_.size() ? chars_[i] : U'\0'; }

  private:
    // Only ASCII letters and digits are ever compared; any other character stands as this.
    static constexpr char32_t kOther = 0xFFFD;
    std::u32string chars_;
};

FileCheckResult Refuse(const char* text) {
    FileCheckResult r;
    r.refusal = text;
    return r;
}

// Starts in blind mode, which CoaxPath keeps and ModelPath overwrites. Without a code the current
// one is copied in, so ApplyFileCheck can write modelCode without testing modelCodeSet.
FileCheckResult Accept(const FileCheckInput& in, std::optional<std::array<uint8_t, 2>> code) {
    FileCheckResult r;
    r.accepted = true;
    r.blindMode = true;
    r.modelCodeSet = code.has_value();
    r.modelCode = code.value_or(in.currentModelCode);
    return r;
}

// The model code rows for a name with 'P' at position 5.
std::array<uint8_t, 2> PrefixedCode(const Name& n) {
    // The letters sit one place later than in PlainCode: R2460PAF has 'A' at 6 and 'F' at 7 and
    // gives 0x11, where R2460AF gives 0x01. A name that fits no row is not refused here but gets
    // 0xFF, 0xFF.
    if (n[6] == 'B' && n[7] == 'M') return {0x22, 0x00};
    if (n[6] == 'A' && n[7] == 'F') return {0x11, 0x00};
    if (n[6] == 'V' && n[7] == 'D') return {0x33, 0x00};
    return {0xFF, 0xFF};
}

// The model code rows for any other name.
std::array<uint8_t, 2> PlainCode(const Name& n) {
    if (n[5] == 'B' && n[6] == 'M') return {0x02, 0x00};
    if (n[5] == 'A' && n[6] == 'F') return {0x01, 0x00};
    if (n[5] == 'V' && n[6] == 'D') return {0x03, 0x00};
    return {0xFF, 0xFF};
}

std::array<uint8_t, 2> ModelCode(const Name& n) {
    return n[5] == 'P' ? PrefixedCode(n) : PlainCode(n);
}

// The camera type against the name; the refusal text, or nullptr when it fits.
const char* TypeRefusal(const FileCheckInput& in, const Name& n) {
    // Types 1 and 4 both want 'B' at position 5; the character after it keeps them apart.
    const bool plainB = n[5] == 'B' && n[6] != 'M';
    switch (in.cameraType) {
        case 1:
            return plainB ? nullptr : kTypeB;
        case 2:
            return n[5] == 'A' ? nullptr : kTypeAf;
        case 3:
            // With a prefixed version this works by exclusion: a name with 'P' at position 5
            // passes as well as one with 'V'.
            if (in.prefixedVersion) return (n[5] != 'A' && !plainB) ? nullptr : kTypeD;
            return n[5] == 'V' ? nullptr : kTypeD;
        case 4:
            return (n[5] == 'B' && n[6] == 'M') ? nullptr : kTypeBm;
        default:
            // With no learned type Rev 1.0 stops here, while Rev 2.0 goes on to the revision digit
            // and, once accepted, downloads blind.
            return in.modelRev == 0 ? kCheckModel : nullptr;
    }
}

FileCheckResult ModelPath(const FileCheckInput& in, const Name& n) {
    if (const char* refusal = TypeRefusal(in, n)) return Refuse(refusal);
    if (in.modelRev == 0) {
        // Rev 1.0 looks at position 9 alone, Rev 2.0 takes a '2' at 9 or 10, so R2460AF_V12 passes
        // either test.
        if (n[9] != '1') return Refuse(kRev1);
    } else if (n[9] != '2' && n[10] != '2') {
        return Refuse(kRev2);
    }
    FileCheckResult r = Accept(in, ModelCode(n));
    // Without a learned camera type nothing tells whether the camera will answer.
    r.blindMode = in.cameraType < 1 || in.cameraType > 4;
    return r;
}

FileCheckResult CoaxPath(const FileCheckInput& in, const Name& n) {
    if (in.cameraType >= 1 && in.cameraType <= 4) return Refuse(kNonPoc);
    if (n[5] == 'P') return Accept(in, PrefixedCode(n));
    // A '1' at position 9 is settled by the character after it: without a '2' the file is refused,
    // with one the current model code stays. Other names fall through to PlainCode.
    if (n[9] == '1' && n[10] != '2') return Refuse(kRev2);
    if (n[9] == '1' && n[10] == '2') return Accept(in, std::nullopt);
    return Accept(in, PlainCode(n));
}

}  // namespace

std::string FileNameOf(std::string_view path) {
    // i stays one past the character under test, so the unsigned counter ends at 0 without
    // wrapping and is also where the name starts. A path that ends in a separator gives an empty
    // name.
    for (size_t i = path.size(); i > 0; --i) {
        if (IsPathSeparator(path[i - 1])) return std::string(path.substr(i));
    }
    return std::string(path);
}

bool HasLoaderMark(std::string_view name) {
    const Name n{name};
    return n[7] == 'L' || n[8] == 'L' || n[9] == 'L';
}

FileCheckInput FileCheckInputFrom(const SessionState& state) {
    FileCheckInput in;
    in.dvrConnected = state.m_DvrConnected != 0;
    in.dvrPortOpen = state.m_DvrPortOpen != 0;
    in.firmwarePath = state.m_FirmwarePath;
    in.loaderPath = state.m_LoaderPath;
    in.modelRev = state.m_ModelRev;
    in.cocMode = state.m_CocMode != 0;
    in.cameraType = state.m_CameraType;
    in.prefixedVersion = state.m_PrefixedVersion != 0;
    in.currentModelCode = {state.g_ModelCode[0], state.g_ModelCode[1]};
    return in;
}

FileCheckResult CheckFirmwareFiles(const FileCheckInput& in) {
    if (!in.dvrConnected) return Refuse(kNotConnected);
    if (!in.dvrPortOpen) return Refuse(kPortNotOpen);
    if (in.firmwarePath.empty() && in.loaderPath.empty()) {
        FileCheckResult r = Refuse(kNoFile);
        r.refreshBeforeRefusal = true;
        return r;
    }
    const std::string name = FileNameOf(in.firmwarePath);
    const Name n{name};
    // Revision 1 in coax mode goes to CoaxPath, as does any revision other than 0 and 1.
    const bool modelPath = in.modelRev == 0 || (in.modelRev == 1 && !in.cocMode);
    return modelPath ? ModelPath(in, n) : CoaxPath(in, n);
}

void ApplyFileCheck(SessionState& state, const FileCheckResult& result) {
    if (!result.accepted) return;
    state.g_ModelCode[0] = result.modelCode[0];
    state.g_ModelCode[1] = result.modelCode[1];
    // Blind mode is only switched on here; DownloadThread clears it when it ends.
    if (result.blindMode) state.m_BlindMode = 1;
}

std::string TooLargeMessage(std::string_view path) {
    return "The file '" + std::string(path) +
           "' is too large for the camera (16 MiB or more).\n\n"
           "Choose a firmware image smaller than 16 MiB.";
}

std::string EmptyImageMessage(std::string_view path) {
    return "The file '" + std::string(path) +
           "' is empty.\n\nChoose the firmware image to write to the camera.";
}

std::string NotAFileMessage(std::string_view path) {
    return "'" + std::string(path) +
           "' is not a firmware image file (it is a folder, a pipe or a device).\n\n"
           "Choose the firmware image file to write to the camera.";
}

std::optional<std::string> ImageRefusal(const std::string& path) {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file leaves here without a refusal, before the next test could call it a folder or
    // device.
    if (ec || !std::filesystem::exists(status)) return std::nullopt;
    if (!std::filesystem::is_regular_file(status)) return NotAFileMessage(path);
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) return std::nullopt;
    if (size == 0) return EmptyImageMessage(path);
    // The largest length that fits is 0xFFFFFF; 16 MiB is 0x1000000, whose low 24 bits are all
    // zero, so the header frame would announce a length of 0.
    if (size >= kMaxImageSize) return TooLargeMessage(path);
    return std::nullopt;
}

std::optional<std::string> CheckImageSizes(bool useFirmware, const std::string& firmwarePath,
                                           bool useLoader, const std::string& loaderPath) {
    if (useFirmware) {
        // The firmware's refusal hides the loader's: the operator sees one message at a time. A
        // file that is not ticked is not examined.
        if (auto refusal = ImageRefusal(firmwarePath)) return refusal;
    }
    if (useLoader) return ImageRefusal(loaderPath);
    return std::nullopt;
}

}  // namespace kes
