#include "camera/platform/PathSeparator.h"

namespace kes {

// File names are taken after the last backslash, as the file dialog returns them.
bool IsPathSeparator(char c) { return c == '\\'; }

}  // namespace kes
