/*
 * Acts on the calling thread through its pseudo-handle, which needs no closing.
 */
#include <windows.h>

#include "core/ThreadPriority.h"

namespace kes {

bool RaiseCurrentThreadPriority() {
    return SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_ABOVE_NORMAL) != 0;
}

}  // namespace kes
