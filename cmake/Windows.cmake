# The Windows build (cmake/mingw-w64-x86_64.cmake): the toolkit-free core, the serial layer on
# the comm API, the link protocol and its client on OpenSSL cross-built for Windows
# (scripts/windows-openssl.sh), kestrune-cli, the DVR daemon's library and the demo's in-process
# DVR, the dialog in its Win32 window (kestrune.exe), and the tests.
find_package(Threads REQUIRED)
# GCC 12 warns of overlapping copies inside std::string's own inline code when optimising
# (GCC bug 105329): a false alarm that -Werror would turn into a failed build.
add_compile_options(-Wno-restrict)

# OpenSSL lives outside the toolchain's root (OPENSSL_ROOT_DIR, set by the preset), so its
# folder is made a root of its own for the search.
if(OPENSSL_ROOT_DIR)
  list(APPEND CMAKE_FIND_ROOT_PATH ${OPENSSL_ROOT_DIR})
endif()
set(OPENSSL_USE_STATIC_LIBS TRUE)
find_package(OpenSSL 3 REQUIRED COMPONENTS Crypto SSL)
# What a static OpenSSL calls in Windows: sockets, the certificate store, the system RNG.
set_property(TARGET OpenSSL::Crypto APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32 crypt32 bcrypt)

# The header-only libraries come from the build machine's /usr/include, which cannot itself be
# on the include path (its C library headers would shadow mingw-w64's): a folder of links to
# just them stands in.
set(host_headers ${CMAKE_BINARY_DIR}/host-headers)
file(MAKE_DIRECTORY ${host_headers})
foreach(entry boost CLI nlohmann toml++)
  file(CREATE_LINK /usr/include/${entry} ${host_headers}/${entry} SYMBOLIC)
endforeach()
foreach(target CLI11::CLI11 nlohmann_json::nlohmann_json tomlplusplus::tomlplusplus)
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${host_headers})
endforeach()
add_library(kes_asio INTERFACE)
target_include_directories(kes_asio SYSTEM INTERFACE ${host_headers})
target_link_libraries(kes_asio INTERFACE ws2_32 mswsock)

# The icon and version information that Explorer shows of a program (packaging/windows), and
# its manifest (RT_MANIFEST 1) when one is given: kes_windows_resources(target description
# [manifest]).
enable_language(RC)
function(kes_windows_resources target description)
  set(KES_EXE_NAME ${target})
  set(KES_FILE_DESCRIPTION ${description})
  set(KES_ICON_FILE ${PROJECT_SOURCE_DIR}/packaging/windows/kestrune.ico)
  set(KES_MANIFEST_LINE "")
  set(rc ${CMAKE_CURRENT_BINARY_DIR}/${target}.rc)
  if(ARGC GREATER 2)
    set(KES_MANIFEST_LINE "1 24 \"${ARGV2}\"")
    # The resource compiler's output must follow the manifest's edits too.
    set_property(SOURCE ${rc} APPEND PROPERTY OBJECT_DEPENDS ${ARGV2})
  endif()
  configure_file(${PROJECT_SOURCE_DIR}/packaging/windows/kestrune.rc.in ${rc} @ONLY)
  target_sources(${target} PRIVATE ${rc})
endfunction()

add_subdirectory(core)
add_subdirectory(serial)
add_subdirectory(camera)
add_subdirectory(dvr)
add_subdirectory(record)  # without SQLite: a record that keeps nothing
add_subdirectory(camsim)  # its library: kestrune-cli's dry run, the demo's cameras
add_subdirectory(dvrd)    # its library: the demo's in-process DVR
add_subdirectory(cli)
add_subdirectory(dialog)
add_subdirectory(ui/win32)
add_subdirectory(app)     # kestrune.exe, and the demo's DVR and sample images (kes_demo)

if(KES_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests/windows)
endif()
