// The version text a camera answers to Read Version: raw bytes, no frame. The program picks the
// layout from the text itself ('.' at positions 1 and 3: form A; else '.' at 4: form B; else
// form N) and reads a fixed number of bytes per form, so a simulated camera has to send texts
// that fit those rules exactly.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "camsim/CameraBus.h"

namespace kes::camsim {

// Main version, loader version and type letter, concatenated.
std::vector<uint8_t> VersionText(const CameraConfig& config);

// The form the program takes the text for.
VersionForm FormOf(const std::vector<uint8_t>& text);

// Empty when the camera's text reads back as configured; else what is wrong and how to fix it.
std::string CheckVersion(const CameraConfig& config);

// Main and loader texts that make a valid text of this form with this letter (0 for none).
std::pair<std::string, std::string> DefaultVersions(VersionForm form, char typeLetter);

const char* FormName(VersionForm form);

}  // namespace kes::camsim
