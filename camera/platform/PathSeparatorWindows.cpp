#include "camera/platform/PathSeparator.h"

namespace kes {

// The file dialog returns backslashes, but Windows takes forward slashes as well (Qt's dialog
// and typed paths use them), and neither may be part of a file's name.
bool IsPathSeparator(char c) { return c == '\\' || c == '/'; }

}  // namespace kes
