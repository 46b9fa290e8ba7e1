// Windows has no named pipes in the file system: the shared download tests' "pipe" case gets a
// mkfifo that always fails, and scripts/windows-check.sh leaves that case out.
#pragma once

#include <sys/types.h>

inline int mkfifo(const char*, mode_t) { return -1; }
