/*
 * Gathers the start-up settings from the environment and from two kestrune.conf files, the user's
 * before the system's. The local port's echo and direction are looked up first, then the default
 * password, for which a non-empty environment variable outranks both files. Values are checked
 * after the source has been chosen, so a refused value is reported and not replaced from the next
 * source. Refusals from both parts collect in one problem text, and loading carries on with the
 * defaults.
 */
#include "core/AppSettings.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <vector>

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

// Joins several problems with single spaces, so a bad echo and a bad password both show.
void AddProblem(AppSettings& settings, const std::string& text) {
    settings.problem += (settings.problem.empty() ? "" : " ") + text;
}

// [serial] echo and direction, each from the first file that has it.
void LoadLocalBus(const std::vector<std::string>& files, AppSettings& settings) {
    // Each key is searched on its own: echo may come from the user's file and direction from the
    // system's.
    for (const char* key : {"echo", "direction"}) {
        for (const std::string& file : files) {
            if (file.empty()) continue;
            const std::string value = GetPrivateProfileString("serial", key, "", file);
            // A missing key and an empty one look the same here, and both let the next file
            // answer.
            if (value.empty()) continue;
            const std::string where = std::string("Ignoring the setting ") + key + " in " + file;
            if (std::string(key) == "echo") {
                if (const auto mode = ParseEchoMode(value)) {
                    settings.localBus.echo = *mode;
                } else {
                    AddProblem(settings, where +
                                             ": use auto, on or off. The local port uses echo "
                                             "auto.");
                }
            } else {
                std::string why;
                if (const auto direction = ParseDirection(value, &why)) {
                    settings.localBus.direction = *direction;
                } else {
                    AddProblem(settings,
                               where + ": " + why + ". The local port uses no direction control.");
                }
            }
            // Reached for a refused value too: a bad echo in the user's file hides a good one in
            // the system's.
            break;
        }
    }
}

}  // namespace

AppSettings LoadAppSettings(const std::string& systemFolder) {
    AppSettings settings;
    {
        const std::string systemFile =
            systemFolder.empty() ? std::string()
                                 : (std::filesystem::path(systemFolder) / "kestrune.conf").string();
        LoadLocalBus({UserConfigFile(), systemFile}, settings);
    }
    std::string value, source, sourceFile;
    // A variable that is set but empty counts as unset, so the files are still consulted.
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
        // Stays empty when the password came from the environment, which is how callers tell the
        // two apart.
        settings.defaultPasswordFile = sourceFile;
    } else {
        AddProblem(settings, "Ignoring " + source +
                                 ": the default DVR password must be exactly five digits. "
                                 "The Password box starts empty.");
    }
    // Overwrites this working copy once it has been judged; an accepted password lives on in
    // settings.
    std::fill(value.begin(), value.end(), '\0');
    return settings;
}

}  // namespace kes
