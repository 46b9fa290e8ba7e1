#include <malloc.h>

#include "dvrd/platform/FreeMemory.h"

namespace kes::dvrd {

// glibc raises its mmap threshold after a large block is freed, so later large blocks come from
// the heap and stay there when freed; trimming returns them (every arena's free pages).
void GiveBackFreeMemory() { malloc_trim(0); }

}  // namespace kes::dvrd
