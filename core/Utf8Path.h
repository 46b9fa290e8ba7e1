// Paths are UTF-8 strings inside the program. On Windows a narrow path given to the C or C++
// library is read in the ANSI code page, so a file under a folder with an accented name would
// be another file, or none: files are opened through these instead.
#pragma once

#include <cstdio>
#include <filesystem>
#include <string>

namespace kes {

std::filesystem::path Utf8Path(const std::string& utf8);
std::string Utf8String(const std::filesystem::path& path);

// std::fopen for a UTF-8 path.
std::FILE* OpenFileUtf8(const std::string& utf8, const char* mode);

// The user's folder for Kestrune's own settings (the known DVRs, kestrune.conf, Fw_Path.ini when
// the program's folder cannot take it): $XDG_CONFIG_HOME/kestrune or ~/.config/kestrune on
// Linux, %APPDATA%\kestrune on Windows. Empty when the environment names no such place.
std::string UserConfigFolder();

}  // namespace kes
