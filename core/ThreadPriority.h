// Workers that pace a camera protocol run a little above normal priority, so a busy machine
// stretches their pauses less. Best effort: where the system refuses, they run as they are.
#pragma once

namespace kes {

// Raises the calling thread's priority one step above normal; returns false when refused.
bool RaiseCurrentThreadPriority();

}  // namespace kes
