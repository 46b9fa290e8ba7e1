// Program settings that are not operator input: for now the default DVR password that fills
// the Password box at start-up. Read from the environment (KESTRUNE_DVR_PASSWORD) or from
// the settings file kestrune.conf (section dvr, key default_password) in the user's
// configuration folder, else in the system's.
#pragma once

#include <string>

namespace kes {

struct AppSettings {
    std::string defaultDvrPassword;  // five digits, or empty when none is configured
    std::string problem;             // why a configured value was refused; empty when fine
    // The settings file the password came from; empty: the environment or none.
    std::string defaultPasswordFile = {};
};

inline constexpr char kSystemSettingsFolder[] = "/etc/kestrune";

// Loads the settings once. A value that is not exactly five digits is refused: the password
// stays empty and `problem` says where the bad value came from, never the value itself.
// systemFolder holds the system's kestrune.conf; tests give their own.
AppSettings LoadAppSettings(const std::string& systemFolder = kSystemSettingsFolder);

}  // namespace kes
