/*
 * Accepts only the forward slash, as POSIX file names may contain backslashes.
 */
#include "camera/platform/PathSeparator.h"

namespace kes {

bool IsPathSeparator(char c) { return c == '/'; }

}  // namespace kes
