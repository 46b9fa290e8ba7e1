#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "core/ThreadPriority.h"

namespace kes {

bool RaiseCurrentThreadPriority() {
    // On Linux the nice value belongs to the thread; one step below normal (0) is "above
    // normal". Unprivileged users may not lower it, which is fine.
    const auto tid = static_cast<id_t>(::syscall(SYS_gettid));
    errno = 0;
    const int current = ::getpriority(PRIO_PROCESS, tid);
    if (errno != 0) return false;
    return ::setpriority(PRIO_PROCESS, tid, current - 1) == 0;
}

}  // namespace kes
