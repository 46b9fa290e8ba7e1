// Private profile (INI) files as the Windows profile functions read and write them: section
// lines in square brackets, key=value lines, names matched without regard to case. A file
// written here is read by the platform's functions and the other way round.
#pragma once

#include <string>

namespace kes {

// The value of key in section, or `fallback` when the file, section or key is missing.
// Values longer than maxChars - 1 characters are cut, as a fixed buffer would; a character is
// never split (the file is UTF-8).
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& fallback, const std::string& file,
                                    size_t maxChars = 260);

// Why a write did not happen: the kind for the caller to act on, the text for the user.
struct ProfileWriteProblem {
    enum class Kind { kNone, kLineBreak, kUnreadable, kUnwritable };
    Kind kind = Kind::kNone;
    std::string text;
};

// Writes key=value into section, creating the file and the section when needed and keeping
// every other line. Returns false when the file cannot be written (nothing else happens);
// `problem` then says why. An existing file that cannot be read is never replaced, and a
// value with a line break is refused (it would break the file's lines).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file,
                               ProfileWriteProblem* problem = nullptr);

// Where "Fw_Path.ini" lives: beside the executable when that folder is the user's to write,
// else in the user's configuration folder ($XDG_CONFIG_HOME or ~/.config, then kestrune/).
std::string SettingsFilePath(const std::string& executablePath);

}  // namespace kes
