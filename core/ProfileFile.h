// Private profile (INI) files as the Windows profile functions read and write them: section
// lines in square brackets, key=value lines, names matched without regard to case. A file
// written here is read by the platform's functions and the other way round.
#pragma once

#include <string>

namespace kes {

// The value of key in section, or `fallback` when the file, section or key is missing.
// Values longer than maxChars - 1 characters are cut, as a fixed buffer would.
std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& fallback, const std::string& file,
                                    size_t maxChars = 260);

// Writes key=value into section, creating the file and the section when needed and keeping
// every other line. Returns false when the file cannot be written (nothing else happens).
bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file);

// Where "Fw_Path.ini" lives: beside the executable when that folder is the user's to write,
// else in the user's configuration folder ($XDG_CONFIG_HOME or ~/.config, then kestrune/).
std::string SettingsFilePath(const std::string& executablePath);

}  // namespace kes
