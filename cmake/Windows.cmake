# The Windows build (cmake/mingw-w64-x86_64.cmake): the toolkit-free core, the serial layer on
# the comm API, the link protocol with its login on CNG, and their tests. The Qt window needs Qt's
# own Windows kit (docs/windows.md).
find_package(Threads REQUIRED)
# GCC 12 warns of overlapping copies inside std::string's own inline code when optimising
# (GCC bug 105329): a false alarm that -Werror would turn into a failed build.
add_compile_options(-Wno-restrict)

add_subdirectory(core)
add_subdirectory(serial)
add_subdirectory(camera)
add_subdirectory(dvr)

if(KES_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
