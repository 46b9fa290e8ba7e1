#include "core/AppSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>

#include "core/ProfileFile.h"
#include "core/Utf8Path.h"

namespace kes {
namespace {

constexpr const char* kPasswordVariable = "KESTRUNE_DVR_PASSWORD";

bool IsFiveDigits(const std::string& s) {
    return s.size() == 5 &&
           std::all_of(s.begin(), s.end(), [](unsigned char c) { return std::isdigit(c); });
}

std::string UserConfigFile() {
    const std::string folder = UserConfigFolder();
    return folder.empty() ? std::string() : Utf8String(Utf8Path(folder) / "kestrune.conf");
}

}  // namespace

AppSettings LoadAppSettings(const std::string& systemFolder) {
    AppSettings settings;
    std::string value, source, sourceFile;
    if (const char* env = std::getenv(kPasswordVariable); env && *env) {
        value = env;
        source = std::string("the environment variable ") + kPasswordVariable;
    } else {
        const std::string systemFile =
            systemFolder.empty() ? std::string()
                                 : (std::filesystem::path(systemFolder) / "kestrune.conf").string();
        for (const std::string& file : {UserConfigFile(), systemFile}) {
            if (file.empty()) continue;
            value = GetPrivateProfileString("dvr", "default_password", "", file);
            if (!value.empty()) {
                source = "the setting default_password in " + file;
                sourceFile = file;
                break;
            }
        }
    }
    if (value.empty()) return settings;
    if (IsFiveDigits(value)) {
        settings.defaultDvrPassword = value;
        settings.defaultPasswordFile = sourceFile;
    } else {
        settings.problem = "Ignoring " + source +
                           ": the default DVR password must be exactly five digits. "
                           "The Password box starts empty.";
    }
    std::fill(value.begin(), value.end(), '\0');
    return settings;
}

}  // namespace kes
