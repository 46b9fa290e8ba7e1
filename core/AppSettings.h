// Program settings that are not operator input: the default DVR password that fills the
// Password box at start-up, and how the local port behaves on its RS-485 bus. The password is
// read from the environment (KESTRUNE_DVR_PASSWORD) or from the settings file kestrune.conf
// (section dvr, key default_password); the local port's echo and direction from kestrune.conf
// (section serial, keys echo and direction); each from the user's configuration folder, else
// the system's.
#pragma once

#include <string>

#include "serial/BusOptions.h"

namespace kes {

struct AppSettings {
    std::string defaultDvrPassword;  // five digits, or empty when none is configured
    std::string problem;             // why a configured value was refused; empty when fine
    // The settings file the password came from; empty: the environment or none.
    std::string defaultPasswordFile = {};
    // The local port's echo handling and direction control; a refused value keeps its default.
    BusOptions localBus = {};
};

inline constexpr char kSystemSettingsFolder[] = "/etc/kestrune";

// Loads the settings once. A value that is not exactly five digits is refused: the password
// stays empty and `problem` says where the bad value came from, never the value itself. A
// refused echo or direction is named with its file in `problem` too.
// systemFolder holds the system's kestrune.conf; tests give their own.
AppSettings LoadAppSettings(const std::string& systemFolder = kSystemSettingsFolder);

}  // namespace kes
