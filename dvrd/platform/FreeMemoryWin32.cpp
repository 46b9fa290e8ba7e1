#include <malloc.h>

#include "dvrd/platform/FreeMemory.h"

namespace kes::dvrd {

// The C runtime's heap gives its free blocks back to the system.
void GiveBackFreeMemory() { _heapmin(); }

}  // namespace kes::dvrd
