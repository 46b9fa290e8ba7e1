/*
 * Creates the demo's folder through mkdtemp, falling back to /tmp when no temporary directory is
 * found.
 */
#include <stdlib.h>

#include <string>

#include "app/platform/DemoFolder.h"

namespace kes {

std::filesystem::path MakeDemoFolder() {
    std::error_code ec;
    const std::filesystem::path temp = std::filesystem::temp_directory_path(ec);
    std::string folder =
        ((ec ? std::filesystem::path("/tmp") : temp) / "kestrune-demo-XXXXXX").string();
    // Replaces the X's in place, so folder must be writable and then names the new directory.
    if (::mkdtemp(folder.data()) == nullptr) return {};  // mode 0700
    return folder;
}

}  // namespace kes
