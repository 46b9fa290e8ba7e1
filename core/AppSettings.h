// Program settings that are not operator input: for now the default DVR password that fills
// the Password box at start-up. Read from the environment (KESTRUNE_DVR_PASSWORD) or from
// the settings file kestrune.conf (key dvr_password) in the user's configuration folder.
#pragma once

#include <string>

namespace kes {

struct AppSettings {
    std::string defaultDvrPassword;  // five digits, or empty when none is configured
    std::string problem;             // why a configured value was refused; empty when fine
};

// Loads the settings once. A value that is not exactly five digits is refused: the password
// stays empty and `problem` says where the bad value came from, never the value itself.
AppSettings LoadAppSettings();

}  // namespace kes
