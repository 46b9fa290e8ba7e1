// Trust on first use for DVR keys, as SSH does for hosts: the fingerprint a DVR showed the
// first time is pinned in the known-DVRs file, and a different one later is refused.
//
// The file (known_dvrs in the user's config folder) holds one line per DVR:
//   HOST:PORT SHA256:<base64>
// with '#' comments; IPv6 hosts are written in brackets. Toolkit-free.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace kes {

// What the control knows about a DVR's key when it has to decide on it.
struct DvrKeyQuestion {
    std::string host;
    uint16_t port = 0;
    std::string fingerprint;  // the key the DVR shows now
    std::string pinned;       // the key it was known by; empty when met for the first time
    std::string knownFile;    // where pins are kept; empty when none is
    bool Changed() const { return !pinned.empty(); }
};

// How a control decides on DVR keys.
struct DvrKeyTrust {
    // Pins are read from and written to this file; empty: no file.
    std::string knownFile;
    // A fingerprint given for this run (kestrune-cli --dvr-fingerprint): only this key passes,
    // whatever the file says, and the file is left as it is.
    std::string expected;
    // Pins for this run only, by DvrEndpoint (the demo's own DVR); never written.
    std::map<std::string, std::string> sessionPins;
    // Asked about a key met for the first time, with the answer to give (true: trust and pin
    // it). Also told about a changed key (question.Changed()), which is refused whatever the
    // answer. Runs through the control's dispatcher. Without it, unknown keys are refused.
    std::function<void(const DvrKeyQuestion&, std::function<void(bool)> answer)> ask;
};

enum class KeyVerdict { Trusted, Unknown, Changed };

// "HOST:PORT", brackets around an IPv6 host.
std::string DvrEndpoint(const std::string& host, uint16_t port);

// The user's known-DVRs file: known_dvrs in the user's Kestrune folder ($XDG_CONFIG_HOME/kestrune,
// else ~/.config/kestrune; %APPDATA%\kestrune on Windows); empty when there is none.
std::string DefaultKnownDvrsFile();

// The pinned fingerprint of a DVR; nullopt when the file has none (or cannot be read).
std::optional<std::string> FindPinnedKey(const std::string& file, const std::string& host,
                                         uint16_t port);

// Pins a fingerprint, replacing the DVR's earlier line and keeping every other line. The file
// and its folder are made when missing; the file is replaced in one step.
bool PinKey(const std::string& file, const std::string& host, uint16_t port,
            const std::string& fingerprint, std::string* error);

// Decides on a key shown by host:port; fills question (pinned: what the key was compared with).
KeyVerdict JudgeKey(const DvrKeyTrust& trust, const std::string& host, uint16_t port,
                    const std::string& fingerprint, DvrKeyQuestion* question);

// Credentials of this device for DVR users (handed out by a DVR after a good login; a DVR
// lets a login that shows one in through floods of guessers), kept in device_credentials beside
// the known-DVRs file, one line per DVR and user: HOST:PORT CREDENTIAL USER.
std::string DeviceCredentialsFile(const std::string& knownFile);  // empty without knownFile
std::optional<std::string> FindDeviceCredential(const std::string& file, const std::string& host,
                                                uint16_t port, const std::string& user);
// Keeps the DVR's latest credential for the user, replacing the earlier one; false (and the
// file unchanged) when it cannot be written or the credential is not one line of printable
// ASCII without spaces.
bool SaveDeviceCredential(const std::string& file, const std::string& host, uint16_t port,
                          const std::string& user, const std::string& credential,
                          std::string* error);

// For the person: the question about a new key, and the refusal of a changed one (both
// fingerprints and how to accept the change on purpose).
std::string NewKeyText(const DvrKeyQuestion& question);
std::string ChangedKeyText(const DvrKeyQuestion& question);

}  // namespace kes
