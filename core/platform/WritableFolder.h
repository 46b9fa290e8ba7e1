// Whether the user may create files in a folder (an installed program's folder is often not
// theirs to write). Each platform has a file of its own; the build picks it.
#pragma once

#include <string>

namespace kes {

bool CanWriteInFolder(const std::string& folder);

}  // namespace kes
