// Exit codes of kestrune-cli (also listed in --help and the README).
#pragma once

namespace kes::cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;           // bad options or arguments
constexpr int kExitFileRefused = 3;     // a missing, unreadable or unfitting firmware file
constexpr int kExitNoConnection = 4;    // DVR unreachable or login refused
constexpr int kExitPortNotOpened = 5;   // the DVR's port or channel did not open
constexpr int kExitNoAnswer = 6;        // the camera does not answer
constexpr int kExitTransferFailed = 7;  // the download failed
constexpr int kExitInterrupted = 130;   // Ctrl-C or SIGTERM: port closed, DVR logged out

inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0    success\n"
    "  2    bad usage (unknown option, missing argument)\n"
    "  3    firmware file refused (missing, unreadable, wrong name for the camera, too large)\n"
    "  4    no connection to the DVR, or login refused\n"
    "  5    the DVR's serial port or coax channel did not open\n"
    "  6    the camera does not answer (check --id and the wiring)\n"
    "  7    the transfer failed\n"
    "  130  interrupted (the port is closed and the DVR logged out first)\n";

}  // namespace kes::cli
