// The configuration of kestrune-dvrd (format in docs/dvrd.md): where it listens, who may log
// in (SCRAM verifiers only, never passwords), and what each PortNumber leads to: a serial
// device or a simulated bus of cameras.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "camsim/CameraBus.h"
#include "dvr/LinkCodec.h"
#include "dvr/Scram.h"
#include "dvrd/LoginThrottle.h"
#include "dvrd/web/WebConfig.h"
#include "serial/BusOptions.h"
#include "serial/SerialDevice.h"

namespace kes::dvrd {

// PortNumbers a client may ask for: serial ports 1..3, coax channels CH1..CH16 as 11..26.
bool ValidPortNumber(int32_t number);

struct PortEntry {
    int32_t number = 0;
    // A serial device (path set), or a simulated bus of these cameras (path empty).
    std::string devicePath;
    // Line settings fixed by the configuration; the client's LineParam1..4 otherwise.
    std::optional<LineSettings> fixedLine;
    std::vector<camsim::CameraConfig> cameras;
    // A simulated bus's line: echo, noise, a collision, a line that goes away (clean unless set).
    camsim::LineConditions line = {};
    // A device's RS-485 behaviour: the adapter's echo, direction control (keys echo, direction).
    BusOptions bus = {};
};

struct UserEntry {
    std::string name;
    scram::Verifier verifier;
};

struct DvrConfig {
    std::string listenAddress = "127.0.0.1";
    uint16_t listenPort = 8000;
    std::vector<UserEntry> users;
    std::map<int32_t, PortEntry> ports;
    link::Timings timings;
    // Clients that have logged in; more are closed at once.
    size_t maxClients = 16;
    // Connections that have not logged in yet, all together and from one address. A new one
    // beyond either limit closes the oldest such connection of its address (or, for the
    // pool, of the address with most), so a flood never takes the places of other people.
    // From one address as many as maxClients: one machine may upgrade every channel at once.
    size_t maxPending = 64;
    size_t maxPendingPerAddress = 16;
    // A login challenge waits this long for its proof (within the login timeout): the client's
    // PBKDF2 at 600,000 iterations, with 16 logins at once on a busy 2-core machine.
    uint32_t proofTimeoutMs = 15000;
    // Failed logins: delays per address and the limit over all.
    ThrottleSettings throttle;
    // The login without channel binding, and the old link without TLS (version 1), for old
    // clients. Off: such clients are refused with a clear reason.
    bool allowPlainLogin = false;
    // The TLS identity (PEM). Both empty: a new key and certificate for this run only.
    std::string tlsCertificatePem;
    std::string tlsKeyPem;
    // Where kestrune-dvrd keeps them ([tls] certificate, key): by default next to the
    // configuration file, made on the first run.
    std::string tlsCertificateFile;
    std::string tlsKeyFile;
    // Lines about connections that have not logged in: so many of one kind from one address
    // per window, then only a summary.
    std::chrono::milliseconds logWindow{60000};
    uint32_t logBurst = 5;
    // Where log lines go (one line per call, no newline); stderr when empty. Lines never hold a
    // password, key, proof or verifier.
    std::function<void(const std::string&)> log;
    // The browser console ([web]).
    web::WebConfig web;
    // The daemon's record of every reading and upgrade made through it ([record]); empty:
    // none kept. A configuration file keeps one next to itself unless it says otherwise.
    std::string recordFile;
    // Readings and ended upgrades older than this many days are dropped at start; 0: kept.
    uint32_t recordKeepDays = 0;
};

// Reads a configuration; nullopt with a reason (naming the file, line and key) on failure.
std::optional<DvrConfig> ParseConfig(std::string_view text, const std::string& fileName,
                                     std::string* error);
std::optional<DvrConfig> LoadConfigFile(const std::string& path, std::string* error);

// The configuration's text. Missing: true with *exists false. A file that cannot be read says
// why, and a permission problem says so as one.
bool ReadConfigText(const std::string& path, std::string* text, bool* exists, std::string* error);

// Replaces the configuration in one step (a crash leaves the old or the new file, never half).
// A symbolic link is followed and its target replaced; an existing file keeps its owner, group
// and mode; a new one is made with mode 0600. On Windows an existing file keeps its access list
// and a new one takes its folder's. A file with other names (hard links) is refused.
bool WriteConfigText(const std::string& path, const std::string& text, std::string* error);

// Why a configuration file may not be replaced: it has other names (hard links), which would
// keep the old text while this one got the new. nullopt when it has one name or is missing.
std::optional<std::string> HardLinkProblem(const std::string& path);

// A warning for a file that its group or others may read (verifiers allow offline guessing of
// short passwords); nullopt when only its owner may, or when it cannot be examined. On Windows,
// where who may read a file is its access list, always nullopt.
std::optional<std::string> ReadableByOthersWarning(const std::string& path);

// A user entry made in memory from a name and password (the demo, tests). nullopt when the
// name is not acceptable or the crypto library fails.
std::optional<UserEntry> MakeUserEntry(const std::string& user, std::string_view password,
                                       uint32_t iterations = scram::kDefaultIterations);

// Puts `user = "<verifier>"` into the [users] table of a configuration text, replacing an
// earlier entry of that user and keeping everything else as it was. False with a reason when
// the text is not valid TOML or its users are written in a form this cannot edit.
bool SetUserInConfigText(std::string& text, const std::string& user,
                         const std::string& verifierText, std::string* error);

// LineParam1..4 of an OpenPort as line settings: baud index into 300, 600, 1200, 2400, 4800,
// 9600, 19200, 38400, 57600, 115200; data bits - 5; parity 0 none, 1 odd, 2 even; stop bits
// 0 one, 1 two. nullopt when any is out of range.
std::optional<LineSettings> LineFromParams(const SerialSettings& settings);

}  // namespace kes::dvrd
