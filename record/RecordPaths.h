// Where the technician's record is: $KESTRUNE_RECORD when set (a file; tests point it at a
// folder of their own), else record.sqlite in the user's data folder
// (~/.local/share/kestrune, $XDG_DATA_HOME honoured; %LOCALAPPDATA%\Kestrune on Windows).
#pragma once

#include <string>

namespace kes::record {

inline constexpr char kRecordEnv[] = "KESTRUNE_RECORD";
inline constexpr char kRecordFileName[] = "record.sqlite";
// $KESTRUNE_RECORD=off keeps no record.
inline constexpr char kRecordOff[] = "off";

// The file, "off" when the user turned the record off, or empty when no folder is known.
std::string TechnicianRecordPath();
// The platform's folder for the user's data of Kestrune; empty when none is known.
std::string UserDataFolder();

}  // namespace kes::record
