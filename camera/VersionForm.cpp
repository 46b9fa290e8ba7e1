#include "camera/VersionForm.h"

#include <algorithm>
#include <cstdio>

namespace kes {
namespace {

constexpr uint8_t kDot = '.';
constexpr uint8_t kPrefix = 0x0F;

bool IsDigit(uint8_t b) { return b >= '0' && b <= '9'; }
bool IsTypeLetter(uint8_t b) { return b == 'B' || b == 'M' || b == 'D' || b == 'S'; }

// Digits and dots, beginning and ending with a digit, never two dots in a row; dots allowed or
// not at all.
bool IsVersionPart(const uint8_t* p, size_t n, bool dots) {
    if (n == 0 || !IsDigit(p[0]) || !IsDigit(p[n - 1])) return false;
    for (size_t i = 0; i < n; ++i) {
        if (IsDigit(p[i])) continue;
        if (!dots || p[i] != kDot || p[i - 1] == kDot) return false;
    }
    return true;
}

}  // namespace

bool CanBeInVersionText(uint8_t b) {
    return IsDigit(b) || b == kDot || b == kPrefix || IsTypeLetter(b);
}

bool EndsWithTypeLetter(const uint8_t* text, size_t length) {
    return length != 0 && IsTypeLetter(text[length - 1]);
}

size_t WholeVersionTextAt(const uint8_t* data, size_t length) {
    // The parser's choice of form: '.' at 1 and 3 (A), else '.' at 4 (B), else N.
    if (length < 5) return 0;
    size_t size = 10;
    size_t mainEnd = 6;
    bool dots = true;
    size_t start = 0;
    if (data[1] == kDot && data[3] == kDot) {
        size = 11;
        mainEnd = 5;
    } else if (data[4] == kDot) {
        if (length < 10) return 0;
        size = data[9] > '9' ? 10 : 11;
    } else {
        // Form N has no dots of its own (the parser puts one in); it may carry the prefix.
        dots = false;
        if (data[0] == kPrefix && data[1] == kPrefix) start = 2;
    }
    if (length < size) return 0;
    size_t loaderEnd = size;
    if (IsTypeLetter(data[size - 1])) --loaderEnd;
    if (!IsVersionPart(data + start, mainEnd - start, dots)) return 0;
    if (loaderEnd <= mainEnd || !IsVersionPart(data + mainEnd, loaderEnd - mainEnd, dots)) return 0;
    return size;
}

std::vector<TextSpan> VersionTextsIn(const uint8_t* data, size_t length) {
    std::vector<TextSpan> texts;
    for (size_t at = 0; at < length; ++at) {
        if (const size_t n = WholeVersionTextAt(data + at, length - at); n != 0)
            texts.push_back({at, n});
    }
    return texts;
}

VersionVerdict DecideVersion(const uint8_t* data, size_t length) {
    VersionVerdict verdict;
    verdict.heard.assign(data, data + length);
    if (length == 0) return verdict;
    const std::vector<TextSpan> texts = VersionTextsIn(data, length);
    if (texts.empty()) {
        verdict.reading = VersionReading::kUnreadable;
        return verdict;
    }
    const auto same = [&](const TextSpan& a, const TextSpan& b) {
        return a.length == b.length && std::equal(data + a.at, data + a.at + a.length, data + b.at);
    };
    const bool one = std::all_of(texts.begin(), texts.end(),
                                 [&](const TextSpan& t) { return same(t, texts.front()); });
    // The same text twice (an answer repeated) is still one reading; the first is taken.
    verdict.reading = one ? VersionReading::kText : VersionReading::kAmbiguous;
    if (one) verdict.text = texts.front();
    return verdict;
}

bool VersionSettled(const uint8_t* data, size_t length, bool waitEnds, TextSpan* text) {
    const std::vector<TextSpan> texts = VersionTextsIn(data, length);
    if (texts.size() != 1) return false;
    const TextSpan& t = texts.front();
    if (!std::none_of(data, data + t.at, CanBeInVersionText)) return false;
    // After a type letter nothing more of the text can come: bytes behind it are noise.
    const bool closed = EndsWithTypeLetter(data + t.at, t.length);
    if (t.at + t.length != length && !closed) return false;
    if (waitEnds && !closed) return false;
    if (text != nullptr) *text = t;
    return true;
}

std::string EscapedBytes(const uint8_t* data, size_t length) {
    std::string text;
    for (size_t i = 0; i < length; ++i) {
        const uint8_t b = data[i];
        if (b == '\\') {
            text += "\\\\";
        } else if (b >= 0x20 && b < 0x7F) {
            text.push_back(static_cast<char>(b));
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", b);
            text += hex;
        }
    }
    return text;
}

std::string EscapedText(const std::string& text) {
    std::vector<uint8_t> bytes;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto b = static_cast<uint8_t>(text[i]);
        if ((b & 0xE0) == 0xC0 && i + 1 < text.size()) {
            const auto next = static_cast<uint8_t>(text[++i]);
            const unsigned code = ((b & 0x1Fu) << 6) | (next & 0x3Fu);
            bytes.push_back(static_cast<uint8_t>(code <= 0xFF ? code : '?'));
        } else {
            bytes.push_back(b);
        }
    }
    return EscapedBytes(bytes);
}

}  // namespace kes
