// The folder for the demo's sample images: a new one of its own in the system's temporary
// folder, which only the user may enter. Each platform has a file of its own; the build picks
// it.
#pragma once

#include <filesystem>

namespace kes {

// Empty when none could be made.
std::filesystem::path MakeDemoFolder();

}  // namespace kes
