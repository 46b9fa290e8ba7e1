/*
 * Asks the system through access() whether the user may write, creating nothing.
 */
#include <unistd.h>

#include "core/platform/WritableFolder.h"

namespace kes {

bool CanWriteInFolder(const std::string& folder) { return ::access(folder.c_str(), W_OK) == 0; }

}  // namespace kes
