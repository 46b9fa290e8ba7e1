// Gives the system back the free memory the allocator keeps: after a large buffer (an image
// received by the console) is freed, the process's memory comes back down rather than stay at
// its peak. Cheap enough to call once per large buffer; each platform has a file of its own.
#pragma once

namespace kes::dvrd {

void GiveBackFreeMemory();

}  // namespace kes::dvrd
