// The version text recognised by its whole form. The bus gives it no frame and no address, so
// a text is only what fits one of the forms the reply parser reads, byte for byte: the main and
// loader versions of digits and dots (each beginning and ending with a digit), a type letter
// (B, M, D, S) at most as the last byte, the prefix 0F 0F before a form N text, and exactly
// the length the parser reads of that form. Bytes around it are noise wherever they stand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kes {

// The length of the whole version text that begins at data[0], or 0 when none does (also when
// the bytes end before its form is complete).
size_t WholeVersionTextAt(const uint8_t* data, size_t length);

// Whether b can stand in any version text (a digit, '.', the prefix 0F, a type letter). A byte
// that cannot is noise for certain.
bool CanBeInVersionText(uint8_t b);

// Whether the text's last byte is a type letter: nothing of the same text can follow it.
bool EndsWithTypeLetter(const uint8_t* text, size_t length);

struct TextSpan {
    size_t at = 0;
    size_t length = 0;
};

// Every whole version text among the bytes, by where it begins. Texts may overlap: where they
// differ, the bytes allow more than one reading.
std::vector<TextSpan> VersionTextsIn(const uint8_t* data, size_t length);

// What a reading of a version text made of the bytes heard.
enum class VersionReading {
    kNothing,     // no byte came
    kText,        // one reading: the text
    kUnreadable,  // bytes came, none of them a whole text
    kAmbiguous,   // more than one whole text that differ: the bytes allow several readings
};

struct VersionVerdict {
    VersionReading reading = VersionReading::kNothing;
    TextSpan text;               // kText: where the text stands in the bytes
    std::vector<uint8_t> heard;  // everything the reading held
};

// Decides over everything a reading held once its wait is over.
VersionVerdict DecideVersion(const uint8_t* data, size_t length);

// Whether a reading may end before its wait is over: the only whole text among the bytes,
// every byte before it one that no text can hold, and the text either ending with its type
// letter (after which nothing of it can come; bytes behind it are noise) or, when the caller
// does not end the wait itself (!waitEnds), ending with the bytes. Otherwise a later byte
// could still make another reading.
bool VersionSettled(const uint8_t* data, size_t length, bool waitEnds, TextSpan* text);

// Bytes from the line for a person: printable ASCII as it is, a backslash doubled, every other
// byte as \xNN, so that nothing from the line reaches a terminal raw.
std::string EscapedBytes(const uint8_t* data, size_t length);
inline std::string EscapedBytes(const std::vector<uint8_t>& bytes) {
    return EscapedBytes(bytes.data(), bytes.size());
}
// A text the reply parser wrote (the line's bytes as characters, above 0x7F in UTF-8),
// escaped as EscapedBytes escapes the bytes it came from.
std::string EscapedText(const std::string& text);

}  // namespace kes
