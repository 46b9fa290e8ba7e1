// Whether a firmware image is the one its publisher released: its SHA-256 against the digest
// that a SHA256SUMS file names for it (the format `sha256sum` writes and `sha256sum -c` reads)
// or that the operator gives. The camera itself checks only a one-byte sum that the sender
// computes from the file it has, so a file damaged on a stick, cut short by a download or
// swapped for another build would be taken; this is the check before it is sent.
//
// The decision and every text an operator sees live here, without a toolkit: the window and
// kestrune-cli show what these functions return. Pure functions over their inputs, apart from
// reading the sums file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kes {

// The sums file looked for in the image's own folder.
inline constexpr char kSumsFileName[] = "SHA256SUMS";

// A sums file larger than this is not one (a release lists a handful of files): it is refused
// rather than read into memory.
constexpr uint64_t kMaxSumsFileSize = 1u << 20;

// The SHA-256 of the bytes as 64 lowercase hex digits (OpenSSL's libcrypto).
std::string Sha256Hex(const uint8_t* data, size_t size);
inline std::string Sha256Hex(const std::vector<uint8_t>& bytes) {
    return Sha256Hex(bytes.data(), bytes.size());
}

// A digest as a person gives it: 64 hex digits in either case. Lowercase; empty when the text
// is not one.
std::string NormaliseSha256(std::string_view text);

// One line of a sums file that names a file.
struct SumsEntry {
    std::string digest;  // lowercase hex
    std::string name;    // as written (unescaped), possibly with folders
    size_t line = 0;     // 1-based
};

// A sums file's lines, or the first line that is not one, read as `sha256sum -c` reads them:
// "<64 hex><space or tab><' ' or '*'><name>", or the digest and the name with one space or tab
// between (the first untagged line decides which for the whole file), or the tagged form
// "SHA256 (name) = <hex>"; blanks before a line, a leading backslash for an escaped name, and
// a file of NUL-ended lines as `sha256sum --zero` writes it. Empty lines and lines starting
// with '#' are skipped, as `sha256sum -c` skips them; any other line it calls improperly
// formatted makes the whole file refused, as `sha256sum -c --strict` does, since a sums file
// with a damaged line may be damaged where it names the image too.
struct SumsFile {
    std::vector<SumsEntry> entries;
    size_t badLine = 0;  // 0 when every line is well formed
};
SumsFile ParseSumsFile(std::string_view text);

// The entries that name a file of this name: a line names it when the last part of its name
// (after its folders) is this file name.
std::vector<SumsEntry> EntriesNaming(const SumsFile& sums, std::string_view fileName);

// Where the digest an image is held against comes from.
struct DigestSource {
    enum class Kind {
        kBeside,    // a SHA256SUMS in the image's folder, when there is one (the default)
        kSumsFile,  // this sums file, which must name the image
        kDigest,    // this digest
    };
    Kind kind = Kind::kBeside;
    std::string sumsPath;  // kSumsFile
    std::string digest;    // kDigest: normalised (NormaliseSha256)
};

// The SHA256SUMS that kBeside looks for: in the folder of imagePath.
std::string SumsPathBeside(std::string_view imagePath);

enum class ChecksumVerdict {
    kUnchecked,  // no sums file beside the image and none given: sent as before
    kNotNamed,   // the SHA256SUMS beside it does not name it: sent unverified, with a note
    kVerified,   // matches the digest named for it
    kRefused,    // not to be sent: see refusal
};

struct ImageChecksum {
    ChecksumVerdict verdict = ChecksumVerdict::kUnchecked;
    std::string sha256;    // of the bytes checked (empty before they were read)
    std::string expected;  // the digest held against; empty when none was found
    std::string source;    // the sums file that named it, or "--sha256"; empty when none
    // kRefused: the text for the operator (the window's box, kestrune-cli's error); it names
    // the file and, for a digest that differs, both digests. kNotNamed: a one-line note.
    std::string refusal;
    std::string note;

    bool Refused() const { return verdict == ChecksumVerdict::kRefused; }
    bool Verified() const { return verdict == ChecksumVerdict::kVerified; }
};

// The verdict on the bytes read from imagePath (the bytes that will be sent) against the
// source's digest. Reads the sums file, if any; never the image again.
ImageChecksum CheckImageChecksum(const std::string& imagePath, const std::vector<uint8_t>& bytes,
                                 const DigestSource& source);

// The same against sums file text already read (sumsPath names it in messages).
ImageChecksum CheckAgainstSums(const std::string& imagePath, const std::string& sha256,
                               const std::string& sumsPath, std::string_view sumsText,
                               bool mustName);

// The texts, for the tests and for kestrune-cli's own wording around them.
std::string ChecksumMismatchMessage(std::string_view imagePath, std::string_view expected,
                                    std::string_view found, std::string_view source);
std::string SumsConflictMessage(std::string_view imagePath, std::string_view sumsPath,
                                const std::vector<SumsEntry>& entries, std::string_view found);
std::string SumsMalformedMessage(std::string_view imagePath, std::string_view sumsPath,
                                 size_t line);
std::string SumsUnreadableMessage(std::string_view imagePath, std::string_view sumsPath,
                                  std::string_view why, bool beside);
std::string SumsNotNamingMessage(std::string_view imagePath, std::string_view sumsPath);

}  // namespace kes
