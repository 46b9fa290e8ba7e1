#include "camera/ImageChecksum.h"

#include <openssl/evp.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "camera/FirmwareCheck.h"
#include "camera/platform/PathSeparator.h"
#include "core/Utf8Path.h"

namespace kes {
namespace {

constexpr size_t kDigestHexLength = 64;
constexpr char kTag[] = "SHA256";
constexpr char kNothingSent[] = "Nothing was sent to the camera.";

bool IsHex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// The name of an escaped line: sha256sum writes a backslash before the digest and "\\", "\n"
// and "\r" for those characters in the name. nullopt for any other escape.
std::optional<std::string> Unescape(std::string_view name) {
    std::string out;
    for (size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out.push_back(name[i]);
            continue;
        }
        if (++i == name.size()) return std::nullopt;
        switch (name[i]) {
            case '\\':
                out.push_back('\\');
                break;
            case 'n':
                out.push_back('\n');
                break;
            case 'r':
                out.push_back('\r');
                break;
            default:
                return std::nullopt;
        }
    }
    return out;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// How the untagged lines of one file separate the digest from the name. sha256sum -c lets the
// first of them decide: "<digest> <' ' or '*'><name>" (what sha256sum writes), or a single
// space or tab and the name right after it (what `md5 -r`-style tools write); a later line
// is read the same way, so a name that starts with a space or '*' is never cut.
enum class Layout { kUndecided, kMarked, kBare };

// The tagged form after "SHA256": an optional space, "(name)", blanks, '=', blanks, digest.
// The name ends at the last ')' of the line (the digest holds none).
bool SplitTagged(std::string_view rest, std::string_view* name, std::string_view* digest) {
    if (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
    if (rest.empty() || rest.front() != '(') return false;
    rest.remove_prefix(1);
    const size_t close = rest.rfind(')');
    if (close == std::string_view::npos) return false;
    *name = rest.substr(0, close);
    size_t at = close + 1;
    while (at < rest.size() && IsBlank(rest[at])) ++at;
    if (at == rest.size() || rest[at] != '=') return false;
    ++at;
    while (at < rest.size() && IsBlank(rest[at])) ++at;
    *digest = rest.substr(at);
    return true;
}

// One non-empty, non-comment line; nullopt when sha256sum -c would not take it for a SHA-256
// line. `zero`: a record of a --zero file, whose names are never escaped.
std::optional<SumsEntry> ParseLine(std::string_view line, bool zero, Layout* layout) {
    while (!line.empty() && IsBlank(line.front())) line.remove_prefix(1);
    const bool escaped = !zero && !line.empty() && line.front() == '\\';
    if (escaped) line.remove_prefix(1);
    std::string_view digest, name;
    if (line.rfind(kTag, 0) == 0) {
        if (!SplitTagged(line.substr(sizeof kTag - 1), &name, &digest)) return std::nullopt;
    } else {
        // The digest, one space or tab, then the mode marker and the name, or the bare name.
        if (line.size() < kDigestHexLength + 2 || !IsBlank(line[kDigestHexLength]))
            return std::nullopt;
        digest = line.substr(0, kDigestHexLength);
        if (NormaliseSha256(digest).empty()) return std::nullopt;
        name = line.substr(kDigestHexLength + 1);
        const bool marked = name.size() > 1 && (name.front() == ' ' || name.front() == '*');
        if (!marked) {
            if (*layout == Layout::kMarked) return std::nullopt;
            *layout = Layout::kBare;
        } else if (*layout != Layout::kBare) {
            *layout = Layout::kMarked;
            name.remove_prefix(1);
        }
    }
    SumsEntry entry;
    entry.digest = NormaliseSha256(digest);
    if (entry.digest.empty()) return std::nullopt;
    if (escaped) {
        auto unescaped = Unescape(name);
        if (!unescaped) return std::nullopt;
        entry.name = std::move(*unescaped);
    } else {
        entry.name = std::string(name);
    }
    return entry;
}

// The last part of a name in a sums file: sha256sum writes '/' between folders everywhere,
// and this platform's own separator is never part of a file's name either.
std::string LastPart(std::string_view name) {
    for (size_t i = name.size(); i > 0; --i) {
        if (name[i - 1] == '/' || IsPathSeparator(name[i - 1])) return std::string(name.substr(i));
    }
    return std::string(name);
}

// Reads a sums file whole, at most kMaxSumsFileSize bytes; why not, in words, on failure.
bool ReadSumsFile(const std::string& path, std::string* text, std::string* why) {
    std::error_code ec;
    const auto status = std::filesystem::status(Utf8Path(path), ec);
    if (ec || !std::filesystem::exists(status)) {
        *why = "it does not exist";
        return false;
    }
    // A pipe or a device in its place would hold the read.
    if (!std::filesystem::is_regular_file(status)) {
        *why = "it is not a file";
        return false;
    }
    const std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(OpenFileUtf8(path, "rb"),
                                                               &std::fclose);
    if (!file) {
        *why = std::strerror(errno);
        return false;
    }
    text->clear();
    char chunk[4096];
    for (;;) {
        const size_t got = std::fread(chunk, 1, sizeof chunk, file.get());
        text->append(chunk, got);
        if (text->size() > kMaxSumsFileSize) {
            *why = "it is larger than a sums file can be (1 MiB)";
            return false;
        }
        if (got < sizeof chunk) break;
    }
    if (std::ferror(file.get())) {
        *why = "it could not be read to its end";
        return false;
    }
    return true;
}

ImageChecksum Refuse(ImageChecksum result, std::string text) {
    result.verdict = ChecksumVerdict::kRefused;
    result.refusal = std::move(text);
    return result;
}

}  // namespace

std::string Sha256Hex(const uint8_t* data, size_t size) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    static const uint8_t kNone = 0;
    if (EVP_Digest(size == 0 ? &kNone : data, size, digest, &length, EVP_sha256(), nullptr) != 1)
        return {};
    static const char kHex[] = "0123456789abcdef";
    std::string hex;
    hex.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        hex.push_back(kHex[digest[i] >> 4]);
        hex.push_back(kHex[digest[i] & 0x0F]);
    }
    return hex;
}

std::string NormaliseSha256(std::string_view text) {
    if (text.size() != kDigestHexLength || !std::all_of(text.begin(), text.end(), IsHex)) return {};
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](char c) {
        return c >= 'A' && c <= 'F' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return out;
}

SumsFile ParseSumsFile(std::string_view text) {
    SumsFile sums;
    // sha256sum --zero ends each line with a NUL instead and leaves the names unescaped.
    const bool zero = text.find('\0') != std::string_view::npos;
    const char end = zero ? '\0' : '\n';
    Layout layout = Layout::kUndecided;
    size_t number = 0;
    auto bad = [&sums](size_t line) {
        sums.badLine = line;
        sums.entries.clear();
        return sums;
    };
    while (!text.empty()) {
        const size_t stop = text.find(end);
        std::string_view line = text.substr(0, stop);
        text.remove_prefix(stop == std::string_view::npos ? text.size() : stop + 1);
        ++number;
        if (zero) {
            // A --zero file ends with its NUL; a line break inside one of its lines means
            // newline-ended lines with a NUL among them, which no tool writes: read either
            // way it could name another file than it seems to, so it is refused.
            if (stop == std::string_view::npos || line.find('\n') != std::string_view::npos)
                return bad(number);
        } else if (!line.empty() && line.back() == '\r') {
            // A file written on Windows ends its lines with CR LF.
            line.remove_suffix(1);
        }
        if (line.empty() || line.front() == '#') continue;
        auto entry = ParseLine(line, zero, &layout);
        if (!entry) return bad(number);
        entry->line = number;
        sums.entries.push_back(std::move(*entry));
    }
    return sums;
}

std::vector<SumsEntry> EntriesNaming(const SumsFile& sums, std::string_view fileName) {
    std::vector<SumsEntry> found;
    for (const auto& entry : sums.entries) {
        if (LastPart(entry.name) == fileName) found.push_back(entry);
    }
    return found;
}

std::string SumsPathBeside(std::string_view imagePath) {
    const std::string name = FileNameOf(imagePath);
    return std::string(imagePath.substr(0, imagePath.size() - name.size())) + kSumsFileName;
}

std::string ChecksumMismatchMessage(std::string_view imagePath, std::string_view expected,
                                    std::string_view found, std::string_view source) {
    return "The file '" + std::string(imagePath) +
           "' does not match its SHA-256 checksum: it is damaged, cut short or another "
           "build.\n\nExpected: " +
           std::string(expected) + " (" + std::string(source) +
           ")\nFile:     " + std::string(found) + "\n\n" + kNothingSent +
           " Copy the image again from the vendor's release and check it again.";
}

std::string SumsConflictMessage(std::string_view imagePath, std::string_view sumsPath,
                                const std::vector<SumsEntry>& entries, std::string_view found) {
    std::string text = "'" + std::string(sumsPath) + "' names the file '" + std::string(imagePath) +
                       "' more than once with different SHA-256 checksums, so it cannot tell "
                       "which build is good:\n\n";
    for (const auto& e : entries) text += "Line " + std::to_string(e.line) + ": " + e.digest + "\n";
    text += "File:   " + std::string(found) + "\n\n" + kNothingSent +
            " Get the sums file again from the vendor's release.";
    return text;
}

std::string SumsMalformedMessage(std::string_view imagePath, std::string_view sumsPath,
                                 size_t line) {
    return "Line " + std::to_string(line) + " of '" + std::string(sumsPath) +
           "' is not a SHA-256 checksum line ('<64 hex digits>  <file name>'): the sums file "
           "is damaged, so the file '" +
           std::string(imagePath) + "' cannot be checked.\n\n" + kNothingSent +
           " Get the sums file again from the vendor's release, or make it anew with "
           "sha256sum from a copy known to be good.";
}

std::string SumsUnreadableMessage(std::string_view imagePath, std::string_view sumsPath,
                                  std::string_view why, bool beside) {
    std::string text = "Cannot read the sums file '" + std::string(sumsPath) + "' (" +
                       std::string(why) + "), so the file '" + std::string(imagePath) +
                       "' cannot be checked.\n\n" + kNothingSent;
    if (beside)
        text +=
            " Make it readable, or move it out of the image's folder to send the image "
            "unchecked.";
    else
        text += " Check the path given with --sums and the file's permissions.";
    return text;
}

std::string SumsNotNamingMessage(std::string_view imagePath, std::string_view sumsPath) {
    return "'" + std::string(sumsPath) + "' does not name the file '" + std::string(imagePath) +
           "' (by its name, " + FileNameOf(imagePath) + "), so it cannot be checked.\n\n" +
           kNothingSent +
           " Give the sums file of the image's own release, or its digest with --sha256.";
}

ImageChecksum CheckAgainstSums(const std::string& imagePath, const std::string& sha256,
                               const std::string& sumsPath, std::string_view sumsText,
                               bool mustName) {
    ImageChecksum result;
    result.sha256 = sha256;
    const SumsFile sums = ParseSumsFile(sumsText);
    if (sums.badLine != 0)
        return Refuse(result, SumsMalformedMessage(imagePath, sumsPath, sums.badLine));
    const std::vector<SumsEntry> named = EntriesNaming(sums, FileNameOf(imagePath));
    if (named.empty()) {
        if (mustName) return Refuse(result, SumsNotNamingMessage(imagePath, sumsPath));
        result.verdict = ChecksumVerdict::kNotNamed;
        result.note = "'" + sumsPath + "' does not name " + FileNameOf(imagePath) +
                      ": the image is sent unverified.";
        return result;
    }
    const bool alike = std::all_of(named.begin(), named.end(), [&](const SumsEntry& e) {
        return e.digest == named.front().digest;
    });
    if (!alike) return Refuse(result, SumsConflictMessage(imagePath, sumsPath, named, sha256));
    result.expected = named.front().digest;
    result.source = sumsPath;
    if (result.expected != sha256)
        return Refuse(result, ChecksumMismatchMessage(
                                  imagePath, result.expected, sha256,
                                  sumsPath + ", line " + std::to_string(named.front().line)));
    result.verdict = ChecksumVerdict::kVerified;
    return result;
}

ImageChecksum CheckImageChecksum(const std::string& imagePath, const std::vector<uint8_t>& bytes,
                                 const DigestSource& source) {
    ImageChecksum result;
    result.sha256 = Sha256Hex(bytes);
    switch (source.kind) {
        case DigestSource::Kind::kDigest:
            result.expected = source.digest;
            result.source = "--sha256";
            if (result.expected != result.sha256)
                return Refuse(result, ChecksumMismatchMessage(imagePath, result.expected,
                                                              result.sha256, "--sha256"));
            result.verdict = ChecksumVerdict::kVerified;
            return result;
        case DigestSource::Kind::kSumsFile: {
            std::string text, why;
            if (!ReadSumsFile(source.sumsPath, &text, &why))
                return Refuse(result,
                              SumsUnreadableMessage(imagePath, source.sumsPath, why, false));
            return CheckAgainstSums(imagePath, result.sha256, source.sumsPath, text, true);
        }
        case DigestSource::Kind::kBeside: {
            const std::string sumsPath = SumsPathBeside(imagePath);
            std::error_code ec;
            // Nothing there (and nothing that could be there): the image goes as before. A
            // folder that cannot be looked into counts as unreadable, not as empty.
            const auto status = std::filesystem::symlink_status(Utf8Path(sumsPath), ec);
            if (status.type() == std::filesystem::file_type::not_found) return result;
            std::string text, why;
            if (ec) {
                why = ec.message();
            } else if (ReadSumsFile(sumsPath, &text, &why)) {
                return CheckAgainstSums(imagePath, result.sha256, sumsPath, text, false);
            }
            return Refuse(result, SumsUnreadableMessage(imagePath, sumsPath, why, true));
        }
    }
    return result;
}

}  // namespace kes
