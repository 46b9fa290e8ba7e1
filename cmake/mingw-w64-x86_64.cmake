# Cross build for 64-bit Windows with Debian's mingw-w64 (posix threads, so std::thread and
# std::mutex work). Programs link the compiler's runtime statically: the .exe files run on a
# bare Windows (or Wine) without the toolchain's DLLs beside them.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(KES_MINGW_TRIPLE x86_64-w64-mingw32)

set(CMAKE_C_COMPILER ${KES_MINGW_TRIPLE}-gcc-posix)
set(CMAKE_CXX_COMPILER ${KES_MINGW_TRIPLE}-g++-posix)
set(CMAKE_RC_COMPILER ${KES_MINGW_TRIPLE}-windres)

set(CMAKE_FIND_ROOT_PATH /usr/${KES_MINGW_TRIPLE})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)

set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
# Windows 10 APIs (CNG's one-call hashes, symbolic-link-free paths).
set(CMAKE_CXX_FLAGS_INIT "-D_WIN32_WINNT=0x0A00 -DWINVER=0x0A00")
