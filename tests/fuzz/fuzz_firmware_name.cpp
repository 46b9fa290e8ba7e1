// The firmware file check over any file name and session: a decision every time, a refusal
// with its text and no change, an acceptance with a model code from the table.
#include <cstddef>
#include <cstdint>
#include <string>

#include "camera/FirmwareCheck.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2) return 0;
    kes::FileCheckInput in;
    in.dvrConnected = true;
    in.dvrPortOpen = true;
    in.modelRev = data[0] & 1;
    in.cocMode = (data[0] & 2) != 0;
    in.prefixedVersion = (data[0] & 4) != 0;
    in.cameraType = static_cast<uint8_t>(data[1] % 6);
    in.currentModelCode = {0xAB, 0xCD};
    const std::string path(reinterpret_cast<const char*>(data + 2), size - 2);
    if (data[0] & 8) {
        in.loaderPath = path;
    } else {
        in.firmwarePath = path;
    }
    (void)kes::HasLoaderMark(kes::FileNameOf(path));

    const kes::FileCheckResult r = kes::CheckFirmwareFiles(in);
    if (r.accepted != r.refusal.empty()) __builtin_trap();  // a refusal has its text
    if (!r.accepted) return 0;
    // Coax downloads and downloads to an unknown camera never wait for replies.
    if ((in.cocMode && in.modelRev == 1) && !r.blindMode) __builtin_trap();
    if (!r.modelCodeSet && r.modelCode != in.currentModelCode) __builtin_trap();

    kes::SessionState state;
    kes::ApplyFileCheck(state, r);
    if (state.g_ModelCode[0] != r.modelCode[0] || state.g_ModelCode[1] != r.modelCode[1])
        __builtin_trap();
    return 0;
}
