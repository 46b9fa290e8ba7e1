/*
 * Keeps two text files, one of pinned DVR key fingerprints and one of device credentials, and
 * judges the key a DVR shows against what is known of it. A lookup reads the whole file and takes
 * the last line that matches; a save copies the lines into a new text with one entry replaced or
 * added, and hands it to ReplaceFileContent. Both files are searched by the exact text of
 * DvrEndpoint, so lookups and saves must build it the same way. JudgeKey only compares and fills
 * the question; pinning a key takes a separate call of PinKey.
 */
#include "dvr/KnownDvrs.h"

#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <vector>

#include "core/Utf8Path.h"
#include "core/platform/ReplaceFile.h"
#include "dvr/Tls.h"

namespace kes {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened gives no lines, just as an empty one does, so a lookup then simply
// finds nothing.
std::vector<std::string> ReadLines(const std::string& file) {
    std::vector<std::string> lines;
    std::ifstream in(Utf8Path(file));
    for (std::string line; std::getline(in, line);) {
        // With CRLF line ends the '\r' would otherwise stay on the last field; a credential line
        // ends with the user name, which is compared exactly and would no longer match.
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    return lines;
}

// The endpoint and fingerprint of a line; false for comments, blanks and malformed lines.
bool SplitLine(const std::string& line, std::string* endpoint, std::string* fingerprint) {
    std::istringstream in(line);
    std::string rest;
    // Both words must have been read before front() is called, since it needs a non-empty string.
    // A third word makes the line malformed, so "HOST:1 SHA256:x note" pins nothing.
    if (!(in >> *endpoint >> *fingerprint) || endpoint->front() == '#' || (in >> rest)) {
        return false;
    }
    return true;
}

}  // namespace

std::string DefaultKnownDvrsFile() {
    const std::string folder = UserConfigFolder();
    // An empty folder must give an empty name, which the lookups and PinKey take as no file;
    // joining it would give a relative "known_dvrs" in the working directory.
    return folder.empty() ? std::string() : Utf8String(Utf8Path(folder) / "known_dvrs");
}

std::string DvrEndpoint(const std::string& host, uint16_t port) {
    // The brackets keep the port's colon apart from those of the address: "::1" with port 80
    // becomes "[::1]:80". The host is used as given, so two spellings of one host are two
    // endpoints.
    const bool v6 = host.find(':') != std::string::npos;
    return (v6 ? "[" + host + "]" : host) + ":" + std::to_string(port);
}

std::optional<std::string> FindPinnedKey(const std::string& file, const std::string& host,
                                         uint16_t port) {
    if (file.empty()) return std::nullopt;
    const std::string wanted = DvrEndpoint(host, port);
    std::optional<std::string> found;
    for (const auto& line : ReadLines(file)) {
        std::string endpoint, fingerprint;
        if (SplitLine(line, &endpoint, &fingerprint) && endpoint == wanted) found = fingerprint;
    }
    return found;
}

bool PinKey(const std::string& file, const std::string& host, uint16_t port,
            const std::string& fingerprint, std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    if (file.empty()) {
        *error =
            "No config folder for the known-DVRs file (set HOME or XDG_CONFIG_HOME; APPDATA on "
            "Windows)";
        return false;
    }
    // Several DVR links of one process (kestrune-cli's parallel DVRs) may pin at once: each
    // rewrites the whole file, so one at a time, else a pin could be lost.
    static std::mutex pinning;
    // Held from the reading to the replacing, since the new text is built from the lines just
    // read.
    std::lock_guard lock(pinning);
    const std::string wanted = DvrEndpoint(host, port);
    std::string text;
    bool replaced = false;
    for (const auto& line : ReadLines(file)) {
        std::string endpoint, old;
        if (SplitLine(line, &endpoint, &old) && endpoint == wanted) {
            // Further lines for the same DVR are dropped. As FindPinnedKey takes the last match,
            // an old duplicate left below would override the new pin.
            if (replaced) continue;
            text += wanted + " " + fingerprint + "\n";
            replaced = true;
        } else {
            // Comments, blanks and malformed lines fail SplitLine and so come through here with
            // their text kept.
            text += line + "\n";
        }
    }
    if (!replaced) text += wanted + " " + fingerprint + "\n";

    std::error_code ec;
    const fs::path folder = Utf8Path(file).parent_path();
    // Passing ec selects the form that reports through it instead of throwing. Its value is not
    // looked at: the result rests on ReplaceFileContent alone.
    if (!folder.empty()) fs::create_directories(folder, ec);
    std::string problem;
    if (ReplaceFileContent(file, text, &problem)) return true;
    *error = "Cannot write the known-DVRs file: " + problem;
    return false;
}

namespace {

// The endpoint, credential and user of a device credential's line; false for comments, blanks
// and malformed lines. The user is the rest of the line (a name may hold spaces).
bool SplitCredentialLine(const std::string& line, std::string* endpoint, std::string* credential,
                         std::string* user) {
    // Split at single spaces rather than by stream extraction, so that the name keeps its own
    // spaces: "H:1 abc Ann Lee" gives the user "Ann Lee".
    const size_t first = line.find(' ');
    if (first == std::string::npos || line.empty() || line.front() == '#') return false;
    const size_t second = line.find(' ', first + 1);
    // Two spaces in a row after the endpoint would mean an empty credential.
    if (second == std::string::npos || second == first + 1) return false;
    *endpoint = line.substr(0, first);
    *credential = line.substr(first + 1, second - first - 1);
    *user = line.substr(second + 1);
    return !user->empty();
}

// Accepts '!' to '~' only. A space would shift the fields of the line and a line break would split
// it. Bytes from 0x80 up fail either way: as negative values where char is signed, above '~' where
// it is not.
bool PlainToken(const std::string& text) {
    if (text.empty()) return false;
    for (char c : text) {
        if (c <= ' ' || c > '~') return false;
    }
    return true;
}

}  // namespace

std::string DeviceCredentialsFile(const std::string& knownFile) {
    if (knownFile.empty()) return {};
    return Utf8String(Utf8Path(knownFile).parent_path() / "device_credentials");
}

std::optional<std::string> FindDeviceCredential(const std::string& file, const std::string& host,
                                                uint16_t port, const std::string& user) {
    if (file.empty()) return std::nullopt;
    const std::string wanted = DvrEndpoint(host, port);
    std::optional<std::string> found;
    for (const auto& line : ReadLines(file)) {
        std::string endpoint, credential, name;
        if (SplitCredentialLine(line, &endpoint, &credential, &name) && endpoint == wanted &&
            name == user) {
            // No early exit, so the last matching line counts, as in FindPinnedKey.
            found = credential;
        }
    }
    return found;
}

bool SaveDeviceCredential(const std::string& file, const std::string& host, uint16_t port,
                          const std::string& user, const std::string& credential,
                          std::string* error) {
    std::string ignored;
    if (error == nullptr) error = &ignored;
    // Checked before the file is touched. The user stands last on the line and may hold spaces,
    // but a line break in it would start a line that could be read as another entry.
    if (file.empty() || !PlainToken(credential) ||
        user.find_first_of("\r\n") != std::string::npos) {
        *error = "No file for device credentials, or a credential that cannot be kept";
        return false;
    }
    static std::mutex saving;  // several links of one process may save at once
    std::lock_guard lock(saving);
    const std::string wanted = DvrEndpoint(host, port);
    const std::string entry = wanted + " " + credential + " " + user + "\n";
    std::string text;
    bool replaced = false;
    for (const auto& line : ReadLines(file)) {
        std::string endpoint, old, name;
        if (SplitCredentialLine(line, &endpoint, &old, &name) && endpoint == wanted &&
            name == user) {
            // The new entry takes the place of the first match and later matches vanish. Lines of
            // other users on the same DVR do not match and are kept.
            if (!replaced) text += entry;
            replaced = true;
        } else {
            text += line + "\n";
        }
    }
    if (!replaced) text += entry;
    std::error_code ec;
    const fs::path folder = Utf8Path(file).parent_path();
    if (!folder.empty()) fs::create_directories(folder, ec);
    std::string problem;
    // Unlike the pins, which are fingerprints, this content is marked secret for
    // ReplaceFileContent.
    if (ReplaceFileContent(file, text, &problem, /*secret=*/true)) return true;
    *error = "Cannot write the device credentials: " + problem;
    return false;
}

// The first source that has a key decides alone: the expected one, then the session pin, then the
// file. Only the stored side is normalised, so the fingerprint passed in must already be in the
// form NormaliseFingerprint gives.
KeyVerdict JudgeKey(const DvrKeyTrust& trust, const std::string& host, uint16_t port,
                    const std::string& fingerprint, DvrKeyQuestion* question) {
    *question = DvrKeyQuestion{host, port, fingerprint, {}, trust.knownFile};
    if (!trust.expected.empty()) {
        if (tls::NormaliseFingerprint(trust.expected) == fingerprint) return KeyVerdict::Trusted;
        question->pinned = trust.expected;
        // An empty knownFile makes ChangedKeyText speak of the command-line option instead of a
        // line to delete.
        question->knownFile.clear();  // the key was given on the command line
        return KeyVerdict::Changed;
    }
    std::optional<std::string> pinned;
    if (const auto it = trust.sessionPins.find(DvrEndpoint(host, port));
        it != trust.sessionPins.end()) {
        pinned = it->second;
        question->knownFile.clear();
    } else {
        pinned = FindPinnedKey(trust.knownFile, host, port);
    }
    // question->pinned is still empty here, so question->Changed() is false.
    if (!pinned) return KeyVerdict::Unknown;
    if (tls::NormaliseFingerprint(*pinned) == fingerprint) return KeyVerdict::Trusted;
    question->pinned = *pinned;
    return KeyVerdict::Changed;
}

std::string NewKeyText(const DvrKeyQuestion& q) {
    return "The DVR at " + DvrEndpoint(q.host, q.port) +
           " is not known yet. Its key has the fingerprint\n  " + q.fingerprint +
           "\nCompare it with what 'kestrune-dvrd fingerprint' shows on the DVR. Trust this key"
           " and remember it for this DVR?";
}

std::string ChangedKeyText(const DvrKeyQuestion& q) {
    const std::string where = DvrEndpoint(q.host, q.port);
    std::string text =
        "The key of the DVR at " + where + " has changed: someone may be " +
        "between you and the DVR. The connection was refused.\n  expected: " + q.pinned +
        "\n  shown:    " + q.fingerprint + "\n";
    // The refusal stays the same; only the way to accept a renewed key depends on where the
    // expected one came from.
    if (q.knownFile.empty()) {
        text +=
            "The expected key was given with --dvr-fingerprint. If the DVR's key was renewed "
            "on purpose (check with 'kestrune-dvrd fingerprint' on the DVR), give the new "
            "fingerprint.";
    } else {
        text +=
            "If the DVR's key was renewed on purpose (check with 'kestrune-dvrd fingerprint' "
            "on the DVR), delete the line '" +
            where + " ...' from " + q.knownFile + " and connect again to pin the new key.";
    }
    return text;
}

}  // namespace kes
