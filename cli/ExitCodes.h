// Exit codes of kestrune-cli (also listed in --help and the README).
#pragma once

namespace kes::cli {

constexpr int kExitOk = 0;
constexpr int kExitUsage = 2;          // bad options or arguments
constexpr int kExitFileRefused = 3;    // a missing, unreadable, unfitting or damaged firmware file
constexpr int kExitNoConnection = 4;   // DVR unreachable or login refused
constexpr int kExitPortNotOpened = 5;  // the DVR's port or channel, or the local port, did not open
constexpr int kExitNoAnswer = 6;       // the camera does not answer
constexpr int kExitTransferFailed = 7;  // the download failed, or the camera kept another setting
// The local serial port (--port):
constexpr int kExitNoSuchPort = 8;  // the device does not exist
constexpr int kExitNotSerial = 9;   // the device is not a serial port
constexpr int kExitPortBusy = 10;   // another program (or device server client) holds the port
constexpr int kExitPortLost = 11;   // the port went away while in use
constexpr int kExitCollision = 13;  // an echo differed from what was sent, or came with echo off
// Several DVRs:
constexpr int kExitSeveralFailures = 12;  // failures of more than one kind: see the summary
constexpr int kExitInterrupted = 130;     // Ctrl-C or SIGTERM: port closed, DVR logged out

inline constexpr const char* kExitCodeHelp =
    "Exit codes:\n"
    "  0    success\n"
    "  2    bad usage (unknown option, missing argument)\n"
    "  3    firmware file refused (missing, unreadable, not a regular file, empty, a name that\n"
    "       does not fit the camera, 16 MiB or more, a SHA-256 that does not match its\n"
    "       SHA256SUMS, --sums or --sha256)\n"
    "  4    no connection to the DVR, or login refused\n"
    "  5    the DVR's serial port or coax channel, or the local serial port, did not open\n"
    "  6    the camera does not answer (check --id and the wiring), or what it answered is\n"
    "       no version text, or not the same twice (a noisy bus: nothing was sent)\n"
    "  7    the transfer failed, or the camera did not take a setting\n"
    "  8    --port: the device does not exist (see kestrune-cli ports)\n"
    "  9    --port: the device is not a serial port\n"
    "  10   --port: another program holds the serial port (on a device server: another\n"
    "       client)\n"
    "  11   --port: the serial port went away while in use (adapter pulled out, device\n"
    "       server gone); the DVR's port failed under a version read or a scan\n"
    "  12   several DVRs: they failed in more than one way (see the summary, or --json);\n"
    "       when every failing DVR failed alike, its code above\n"
    "  13   a collision on the bus: what came back was not what was sent (another master,\n"
    "       or --echo on with an adapter that does not echo), or an adapter that echoes\n"
    "       behind --echo off; through the DVR, told by its port's failure\n"
    "  130  interrupted (the port is closed and the DVR logged out first)\n";

}  // namespace kes::cli
