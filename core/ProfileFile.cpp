#include "core/ProfileFile.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "core/Utf8Path.h"
#include "core/platform/ReplaceFile.h"
#include "core/platform/WritableFolder.h"

namespace kes {
namespace {

std::string Trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

bool SameName(const std::string& a, const std::string& b) {
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// "[name]" gives name; anything else is not a section line.
bool SectionName(const std::string& line, std::string* name) {
    const std::string t = Trim(line);
    if (t.size() < 2 || t.front() != '[') return false;
    const auto close = t.find(']');
    if (close == std::string::npos) return false;
    *name = Trim(t.substr(1, close - 1));
    return true;
}

// "key=value" gives key and value; lines without '=' are kept but match no key.
bool KeyLine(const std::string& line, std::string* key, std::string* value) {
    const auto eq = line.find('=');
    if (eq == std::string::npos) return false;
    *key = Trim(line.substr(0, eq));
    *value = Trim(line.substr(eq + 1));
    return true;
}

// The file's lines. *readable is false when the file exists but cannot be read whole.
std::vector<std::string> ReadLines(const std::string& file, bool* exists,
                                   bool* readable = nullptr) {
    std::vector<std::string> lines;
    std::ifstream in(Utf8Path(file), std::ios::binary);
    *exists = static_cast<bool>(in);
    if (readable) *readable = true;
    if (!in) {
        // Only a file that is not there at all counts as empty.
        std::error_code ec;
        if (readable) {
            *readable = std::filesystem::status(Utf8Path(file), ec).type() ==
                        std::filesystem::file_type::not_found;
        }
        return lines;
    }
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        lines.push_back(line);
    }
    if (in.bad() && readable) *readable = false;
    return lines;
}

// The first `count` characters of UTF-8 text (all of it when shorter).
std::string FirstCharacters(const std::string& text, size_t count) {
    size_t at = 0;
    for (size_t chars = 0; at < text.size() && chars < count; ++chars) {
        ++at;
        while (at < text.size() && (static_cast<unsigned char>(text[at]) & 0xC0) == 0x80) ++at;
    }
    return text.substr(0, at);
}

bool ReplaceFile(const std::string& file, const std::vector<std::string>& lines,
                 std::string* problem) {
    std::string text;
    for (const auto& line : lines) text += line + "\r\n";
    return ReplaceFileContent(file, text, problem);
}

}  // namespace

std::string GetPrivateProfileString(const std::string& section, const std::string& key,
                                    const std::string& fallback, const std::string& file,
                                    size_t maxChars) {
    bool exists = false;
    const auto lines = ReadLines(file, &exists);
    std::string result = fallback;
    bool inSection = false;
    for (const auto& line : lines) {
        std::string name, k, v;
        if (SectionName(line, &name)) {
            inSection = SameName(name, section);
        } else if (inSection && KeyLine(line, &k, &v) && SameName(k, key)) {
            // The platform drops one pair of quotes around a value.
            if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
                v = v.substr(1, v.size() - 2);
            result = v;
            break;
        }
    }
    if (maxChars > 0) result = FirstCharacters(result, maxChars - 1);
    return result;
}

bool WritePrivateProfileString(const std::string& section, const std::string& key,
                               const std::string& value, const std::string& file,
                               ProfileWriteProblem* problem) {
    ProfileWriteProblem ignored;
    if (problem == nullptr) problem = &ignored;
    using Kind = ProfileWriteProblem::Kind;
    if (value.find_first_of("\r\n") != std::string::npos) {
        *problem = {Kind::kLineBreak,
                    "the value has a line break, which a settings file cannot hold"};
        return false;
    }
    bool exists = false, readable = true;
    auto lines = ReadLines(file, &exists, &readable);
    if (!readable) {
        *problem = {Kind::kUnreadable, file + " exists but cannot be read; it was left as it is"};
        return false;
    }
    const std::string entry = key + "=" + value;

    bool inSection = false, sectionFound = false, written = false;
    size_t insertAt = lines.size();
    for (size_t i = 0; i < lines.size() && !written; ++i) {
        std::string name, k, v;
        if (SectionName(lines[i], &name)) {
            if (inSection) break;  // end of our section: insert before this line
            inSection = SameName(name, section);
            if (inSection) {
                sectionFound = true;
                insertAt = i + 1;
            }
        } else if (inSection) {
            if (KeyLine(lines[i], &k, &v) && SameName(k, key)) {
                lines[i] = entry;
                written = true;
            } else if (!Trim(lines[i]).empty()) {
                insertAt = i + 1;
            }
        }
    }
    if (!written) {
        if (sectionFound) {
            lines.insert(lines.begin() + static_cast<long>(insertAt), entry);
        } else {
            lines.push_back("[" + section + "]");
            lines.push_back(entry);
        }
    }

    // A failed write never leaves half a file: the new one replaces the old in one rename.
    if (ReplaceFile(file, lines, &problem->text)) return true;
    problem->kind = Kind::kUnwritable;
    return false;
}

std::string SettingsFilePath(const std::string& executablePath) {
    namespace fs = std::filesystem;
    const fs::path folder = Utf8Path(executablePath).parent_path();
    const fs::path beside = (folder.empty() ? fs::path(".") : folder) / "Fw_Path.ini";
    if (CanWriteInFolder(Utf8String(beside.parent_path()))) return Utf8String(beside);

    // An installed program's folder is not the user's to write: keep the file with the user's
    // other settings instead, so the paths still come back at the next start.
    const std::string config = UserConfigFolder();
    if (config.empty()) return Utf8String(beside);
    std::error_code ec;
    fs::create_directories(Utf8Path(config), ec);
    return Utf8String(Utf8Path(config) / "Fw_Path.ini");
}

}  // namespace kes
