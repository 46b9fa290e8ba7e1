/*
 * Rehearses a firmware download against an in-process simulated camera on a virtual clock and puts
 * the outcome into words. RunDryDownload copies the session, joins DownloadThread to a camsim bus
 * through SimulatedLink, and feeds the camera's replies to a ReplyParser working on that same
 * copy. The link remembers what was sent last, so the reply handler can name the step a refusal
 * answered. DescribeTakenFiles turns the images of the finished result into lines of text.
 */
#include "cli/DryRun.h"

#include <cstdio>
#include <functional>

#include "camera/ReplyParser.h"
#include "core/InlineWorkerWindow.h"

namespace kes::cli {
namespace {

constexpr uint8_t kSync = 0xFF;
constexpr uint8_t kRefuse = 0x44;  // 'D'

std::string Hex(uint32_t value) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%X", value);
    return text;
}

// The way to the simulated camera; notes what each send was, so that a refusal ('D') can be
// told by the step it answered.
class SimulatedLink final : public BusLink {
  public:
    explicit SimulatedLink(camsim::CameraBus& bus) : bus_(bus) {}
    int16_t SendData(const uint8_t* data, uint32_t length) override {
        // A command frame is 7 bytes: the sync byte, five bytes, then their sum modulo 256. For
        // example FF 01 58 00 09 C4 26 passes, as 01+58+00+09+C4 is 126 hex; its command is 'X'
        // and its value 0009C4, a length of 2500.
        if (length == 7 && data[0] == kSync &&
            data[6] == static_cast<uint8_t>(data[1] + data[2] + data[3] + data[4] + data[5])) {
            last = data[2];
            // Both values are 24 bits, high byte first. They outlast the frame, so that a refusal
            // can quote them.
            if (data[2] == 'X')
                length_ = uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
            if (data[2] == 'h')
                address_ = uint32_t{data[3]} << 16 | uint32_t{data[4]} << 8 | data[5];
        } else if (length <= 3) {
            // A longer send that is no valid frame leaves the last command standing.
            last = 0;  // the trailer
        }
        // The notes above must be complete before this call: the camera can answer inside it, and
        // the reply handler then reads them.
        bus_.Receive(data, length);
        // The send itself always succeeds; a refusal shows only as a reply.
        return 0;
    }
    uint8_t last = 0;  // the command byte of the last frame sent, 0 for a trailer
    uint32_t length_ = 0;
    uint32_t address_ = 0;

  private:
    camsim::CameraBus& bus_;
};

// A copy of what the download engine reads of the session.
void CopySession(const SessionState& from, SessionState& to) {
    // Fields are copied one by one, so a setting the engine newly reads must be added here, or the
    // dry run works with its default.
    to.m_Rs485Id = from.m_Rs485Id.load();
    to.m_CameraType = from.m_CameraType.load();
    to.m_PrefixedVersion = from.m_PrefixedVersion.load();
    to.m_ModelRev = from.m_ModelRev.load();
    to.m_CocMode = from.m_CocMode.load();
    to.m_UseFirmware = from.m_UseFirmware.load();
    to.m_UseLoader = from.m_UseLoader.load();
    to.m_LoaderUpgrade = from.m_LoaderUpgrade.load();
    to.m_FirmwarePath = from.m_FirmwarePath;
    to.m_LoaderPath = from.m_LoaderPath;
    to.m_BlindMode = from.m_BlindMode.load();
    to.g_ModelCode[0] = from.g_ModelCode[0].load();
    to.g_ModelCode[1] = from.g_ModelCode[1].load();
    // Set whatever the real session holds, since the simulated link stands in for the connection.
    to.m_DvrConnected = 1;
    to.m_DvrPortOpen = 1;
}

}  // namespace

camsim::CameraConfig DryRunCamera(uint8_t id, uint8_t cameraType) {
    static const char kLetters[] = {0, 'B', 'M', 'D', 'S'};
    camsim::CameraConfig camera;
    camera.id = id;
    // The bound keeps the index inside the five letters: type 3 gives 'D', while 0 and anything
    // above 4 give no letter.
    camera.typeLetter = cameraType <= 4 ? kLetters[cameraType] : 0;
    camera.strict = true;
    return camera;
}

DryRunResult RunDryDownload(const SessionState& session, const camsim::CameraConfig& camera,
                            const DownloadInputs& inputs) {
    // The engine and the parser write to this copy, status text included, which is why the
    // caller's session stays as it was.
    SessionState s;
    CopySession(session, s);
    VirtualClock clock;
    ReplyParser parser(s);
    camsim::CameraBus bus({camera});
    SimulatedLink link(bus);
    DryRunResult result;

    // Every reply, immediate or late, passes through here. A refusal is put into words first,
    // while the link's notes still describe the send it answers.
    const auto deliver = [&](const std::vector<uint8_t>& reply) {
        if (reply.size() == 4 && reply[0] == kSync && reply[2] == kRefuse) {
            // One or two, by which of the firmware and the loader are in use; it is quoted only
            // when an address is refused.
            const uint32_t files =
                static_cast<uint32_t>((s.m_UseFirmware != 0) + (s.m_UseLoader != 0));
            switch (link.last) {
                case 'X':
                    result.refusals.push_back("length: the camera takes no image of " +
                                              std::to_string(link.length_) + " bytes (at most " +
                                              std::to_string(camera.maxImageLength) + ")");
                    break;
                case 'h':
                    result.refusals.push_back("start address: the camera refuses " +
                                              Hex(link.address_) + " (" + std::to_string(files) +
                                              " file(s) announced)");
                    break;
                case 0:
                    result.refusals.push_back(
                        "trailer: the camera does not take the image's checksum trailer");
                    break;
                default:
                    result.refusals.push_back("the camera refused the download's frames");
                    break;
            }
        }
        // Noting a refusal does not swallow it: the parser still gets the reply and records it in
        // the state shared with the engine.
        parser.OnDvrData(reply.data(), static_cast<uint32_t>(reply.size()));
    };
    bus.SetClock([&] { return clock.NowMs(); });
    bus.SetTransmit([&](const uint8_t* d, size_t n) { deliver(std::vector<uint8_t>(d, d + n)); });
    bus.SetLateTransmit([&](const uint8_t* d, size_t n, uint32_t delayMs) {
        // A late reply waits for its moment in virtual time. The bytes are copied because the
        // camera's buffer need not outlive this callback.
        clock.At(clock.NowMs() + delayMs,
                 [&deliver, reply = std::vector<uint8_t>(d, d + n)] { deliver(reply); });
    });
    // The strict rules name themselves; they come before the 'D' that answers them.
    std::vector<std::string> breaches;
    // Kept apart from the refusals, so that at the end they can replace them rather than add to
    // them.
    bus.SetBreachSink([&](uint8_t, const std::string& rule) { breaches.push_back(rule); });

    InlineWorkerWindow window;
    // All the bus callbacks are set by now, as the first frame may already be answered during its
    // send.
    BeginDownload(s);
    const uint64_t start = clock.NowMs();
    // Runs to its end on this thread, so the clock's advance across the call is the download's
    // duration.
    result.report = DownloadThread(s, link, clock, window, inputs);
    result.virtualMs = clock.NowMs() - start;
    result.status = s.m_StatusText;
    result.messages = window.messages;
    if (!breaches.empty()) {
        // The rule says more than the step it ended.
        result.refusals = breaches;
    }
    // Copied out because the bus ends with this function; with no record the list stays empty.
    if (const camsim::CameraRecord* record = bus.Find(camera.id)) result.images = record->images;
    return result;
}

// Refused images are skipped but still counted: if only the second of two was taken, the single
// line says "file 2 of 2".
std::vector<std::string> DescribeTakenFiles(const DryRunResult& result) {
    std::vector<std::string> lines;
    const size_t count = result.images.size();
    for (size_t i = 0; i < count; ++i) {
        const camsim::ReceivedImage& image = result.images[i];
        if (!image.accepted) continue;
        // The start address alone decides the role; one that matches neither constant is called a
        // main image.
        const char* role = image.startAddress == kLoaderAddress ? "loader"
                           : image.startAddress == kFirmwareAddressLoaderUpgrade
                               ? "main image as a loader upgrade"
                               : "main image";
        // The block count rounds up: a last partial block counts as one, an exact multiple adds
        // none, and an empty image gives 0.
        std::string line = "file " + std::to_string(i + 1) + " of " + std::to_string(count) + " (" +
                           role + "): address " + Hex(image.startAddress) + ", " +
                           std::to_string(image.bytes.size()) + " bytes in " +
                           std::to_string((image.bytes.size() + kBlockSize - 1) / kBlockSize) +
                           " blocks, trailer of " + std::to_string(image.trailer.size()) +
                           (image.trailer.size() == 1 ? " byte" : " bytes");
        // Only a three-byte trailer carries a model code, in its second and third bytes; the first
        // is not shown.
        if (image.trailer.size() == 3) {
            char code[16];
            std::snprintf(code, sizeof code, "%02X %02X", image.trailer[1], image.trailer[2]);
            line += std::string(" with model code ") + code;
        }
        lines.push_back(line);
    }
    return lines;
}

}  // namespace kes::cli
