/*
 * Builds the raw text a camera answers to Read Version and checks that it can be read back as
 * intended. The text is main version, loader version and optional type letter with nothing between
 * them, so a reader must infer the form from where the dots stand. CheckVersion therefore builds
 * the text with VersionText, classifies it with FormOf and compares its length with what BytesRead
 * expects.
 */
#include "camsim/VersionText.h"

namespace kes::camsim {
namespace {

bool IsTypeLetter(char c) { return c == 'B' || c == 'M' || c == 'D' || c == 'S'; }

// The bounds test lets FormOf probe a text of any length.
bool DotAt(const std::vector<uint8_t>& text, size_t position) {
    return position < text.size() && text[position] == '.';
}

// How many bytes the program reads of this text, 0 when it would wait for more.
size_t BytesRead(const std::vector<uint8_t>& text) {
    switch (FormOf(text)) {
        case VersionForm::A:
            return 11;
        case VersionForm::B:
            if (text.size() < 10) return 0;
            // The tenth byte decides: "10.2.3" + "104" + "B" has the letter there and ends at 10
            // bytes, while "10.2.3" + "1.0.4" has a dot there and runs to 11. CheckVersion allows
            // only digits and dots before the letter, so nothing else exceeds '9'.
            return text[9] > '9' ? 10 : 11;
        case VersionForm::N:
            return 10;
    }
    return 0;
}

}  // namespace

const char* FormName(VersionForm form) {
    switch (form) {
        case VersionForm::A:
            return "A";
        case VersionForm::B:
            return "B";
        case VersionForm::N:
            return "N";
    }
    return "?";
}

std::vector<uint8_t> VersionText(const CameraConfig& config) {
    std::vector<uint8_t> text(config.mainVersion.begin(), config.mainVersion.end());
    text.insert(text.end(), config.loaderVersion.begin(), config.loaderVersion.end());
    if (config.typeLetter != 0) text.push_back(static_cast<uint8_t>(config.typeLetter));
    return text;
}

VersionForm FormOf(const std::vector<uint8_t>& text) {
    // Form A is tested first, so dots at 1 and 3 win even if there is also one at 4. Whatever
    // matches neither pattern, short texts included, counts as N.
    if (DotAt(text, 1) && DotAt(text, 3)) return VersionForm::A;
    if (DotAt(text, 4)) return VersionForm::B;
    return VersionForm::N;
}

std::string CheckVersion(const CameraConfig& config) {
    if (config.typeLetter != 0 && !IsTypeLetter(config.typeLetter)) {
        return std::string("Type letter '") + config.typeLetter + "' is not one of B, M, D, S";
    }
    for (const std::string* part : {&config.mainVersion, &config.loaderVersion}) {
        for (char c : *part) {
            if (c != '.' && (c < '0' || c > '9')) {
                return "Version \"" + *part + "\" may hold only digits and dots";
            }
        }
    }
    // The loader label goes after position 4 (form A) or 5 (forms B and N).
    const size_t mainLength = config.form == VersionForm::A ? 5 : 6;
    if (config.mainVersion.size() != mainLength) {
        return std::string("Main version of form ") + FormName(config.form) + " has " +
               std::to_string(mainLength) + " characters, not \"" + config.mainVersion + "\"";
    }
    const auto text = VersionText(config);
    const std::string shown(text.begin(), text.end());
    // The right length is not enough: "1.2.34" has the six characters of form B but reads as A.
    if (FormOf(text) != config.form) {
        return "Version text \"" + shown + "\" reads as form " + FormName(FormOf(text)) + ", not " +
               FormName(config.form);
    }
    const size_t needed = BytesRead(text);
    // With form A, "1.2.3" and "1.0.4" make 10 bytes without a letter, one short of 11, and are
    // refused.
    if (text.size() != needed) {
        return "Version text \"" + shown + "\" has " + std::to_string(text.size()) +
               " bytes, but the program reads " +
               (needed == 0 ? std::string("10 or 11") : std::to_string(needed)) +
               " of this form: change the loader version's length";
    }
    return {};
}

// Without a letter the loader default is longer, so that the total still matches BytesRead: 11
// bytes for A, 10 for N, and for B 10 with a letter or 11 without.
std::pair<std::string, std::string> DefaultVersions(VersionForm form, char typeLetter) {
    const bool letter = typeLetter != 0;
    switch (form) {
        case VersionForm::A:
            return {"1.2.3", letter ? "1.0.4" : "1.0.10"};
        case VersionForm::B:
            return {"10.2.3", letter ? "104" : "1.0.4"};
        case VersionForm::N:
            return {"201005", letter ? "104" : "1004"};
    }
    return {};
}

}  // namespace kes::camsim
