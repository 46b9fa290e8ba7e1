// The separator of folders in a path on this platform; the build picks the source file.
#pragma once

namespace kes {

bool IsPathSeparator(char c);

}  // namespace kes
