# SPDX-License-Identifier: Apache-2.0
# Debian packages with CPack: kestrune (the window, kestrune-cli, kestrune-camsim, menu entry,
# icon, AppStream metainfo, man pages) and kestrune-dvrd (the daemon, its systemd unit, its
# system user and its configuration). scripts/package.sh builds them; cpack in any build tree
# configured with the Qt program does too.

# The date of the release named by project(VERSION): the metainfo and the changelog carry it.
set(KES_RELEASE_DATE 2026-12-15)
set(KES_APP_ID org.kestrune.Kestrune)
set(KES_PACKAGING_DIR ${CMAKE_CURRENT_LIST_DIR})
set(KES_PACKAGING_OUT ${CMAKE_BINARY_DIR}/packaging)
execute_process(COMMAND date -u -d "${KES_RELEASE_DATE} 12:00" +%s
                OUTPUT_VARIABLE KES_RELEASE_EPOCH OUTPUT_STRIP_TRAILING_WHITESPACE)

# --- Man pages: each written by help2man from the program's own --help, so the two agree. ------
find_program(HELP2MAN help2man)
find_program(GZIP gzip)
if(HELP2MAN AND GZIP)
  # program|component|help option|one-line description
  set(_kes_manpages
      "kestrune|kestrune|--help|upgrade the firmware of CCTV cameras behind a DVR"
      "kestrune-cli|kestrune|--help-all|camera firmware upgrades from a terminal, through a DVR or a serial port"
      "kestrune-camsim|kestrune|--help|simulated cameras of the family on a serial line"
      "kestrune-dvrd|dvrd|--help-all|the DVR side of Kestrune's link")
  set(_kes_manpage_files)
  foreach(entry IN LISTS _kes_manpages)
    string(REPLACE "|" ";" entry "${entry}")
    list(GET entry 0 program)
    list(GET entry 1 component)
    list(GET entry 2 help_option)
    list(GET entry 3 description)
    if(NOT TARGET ${program})
      continue()
    endif()
    set(page ${KES_PACKAGING_OUT}/man/${program}.1)
    set(include ${KES_PACKAGING_DIR}/man/${program}.h2m)
    set(executable $<TARGET_FILE:${program}>)
    if(help_option STREQUAL "--help-all")
      # CLI11's list of subcommands, reshaped for help2man (a wrapper under the program's name).
      set(executable ${KES_PACKAGING_OUT}/man/wrap/${program})
      file(GENERATE OUTPUT ${executable}
           CONTENT "#!/bin/sh\nexec ${KES_PACKAGING_DIR}/man/cli11-help.sh $<TARGET_FILE:${program}> ${program} \"$@\"\n"
           FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                            WORLD_READ WORLD_EXECUTE)
    endif()
    # Reproducible pages: the date of the release, gzip without a name or a time stamp.
    add_custom_command(
      OUTPUT ${page}.gz
      COMMAND ${CMAKE_COMMAND} -E make_directory ${KES_PACKAGING_OUT}/man
      # No display for the window's --help; in a sanitizer build, no leak report at its exit.
      COMMAND ${CMAKE_COMMAND} -E env QT_QPA_PLATFORM=offscreen ASAN_OPTIONS=detect_leaks=0
              SOURCE_DATE_EPOCH=${KES_RELEASE_EPOCH}
              ${HELP2MAN} --no-info --section=1
              --version-string=${PROJECT_VERSION} --help-option=${help_option}
              "--name=${description}" --include=${include}
              --output=${page} ${executable}
      COMMAND ${GZIP} -9nf ${page}
      DEPENDS ${program} ${include} ${KES_PACKAGING_DIR}/man/cli11-help.sh
      COMMENT "Man page of ${program}"
      VERBATIM)
    list(APPEND _kes_manpage_files ${page}.gz)
    install(FILES ${page}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT ${component})
  endforeach()
  add_custom_target(manpages ALL DEPENDS ${_kes_manpage_files})
else()
  message(STATUS "packaging: help2man or gzip missing, the packages get no man pages")
endif()

# --- Files of the kestrune package. ------------------------------------------------------------
if(TARGET kestrune)
  configure_file(${KES_PACKAGING_DIR}/${KES_APP_ID}.metainfo.xml.in
                 ${KES_PACKAGING_OUT}/${KES_APP_ID}.metainfo.xml @ONLY)
  install(FILES ${KES_PACKAGING_DIR}/${KES_APP_ID}.desktop
          DESTINATION ${CMAKE_INSTALL_DATADIR}/applications COMPONENT kestrune)
  install(FILES ${KES_PACKAGING_OUT}/${KES_APP_ID}.metainfo.xml
          DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo COMPONENT kestrune)
  install(FILES ${KES_PACKAGING_DIR}/kestrune.svg
          DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps
          RENAME ${KES_APP_ID}.svg COMPONENT kestrune)
endif()

# --- Files of the kestrune-dvrd package. The unit and the configuration go where systemd and
# the daemon's documentation look for them, whatever the prefix. ---------------------------------
install(FILES ${KES_PACKAGING_DIR}/kestrune-dvrd.service
        DESTINATION /lib/systemd/system COMPONENT dvrd)
# The configuration holds the users' verifiers: readable by its owner only (the postinst makes
# the daemon's user that owner).
install(FILES ${KES_PACKAGING_DIR}/dvrd.toml
        DESTINATION /etc/kestrune
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT dvrd)
install(FILES ${KES_PACKAGING_DIR}/dvrd/lintian-overrides
        DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME kestrune-dvrd COMPONENT dvrd)
install(FILES ${PROJECT_SOURCE_DIR}/docs/dvrd.md ${PROJECT_SOURCE_DIR}/docs/dvr-link.md
              ${PROJECT_SOURCE_DIR}/docs/record.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrune-dvrd COMPONENT dvrd)

# --- Debian's own files in each package: copyright and changelog (compressed, reproducible). ---
execute_process(COMMAND date -u -R -d "${KES_RELEASE_DATE} 12:00"
                OUTPUT_VARIABLE KES_RELEASE_DATE_RFC2822 OUTPUT_STRIP_TRAILING_WHITESPACE)
foreach(package kestrune kestrune-dvrd)
  if(package STREQUAL "kestrune")
    set(component kestrune)
  else()
    set(component dvrd)
  endif()
  set(KES_DEB_PACKAGE ${package})
  configure_file(${KES_PACKAGING_DIR}/changelog.in ${KES_PACKAGING_OUT}/${package}/changelog @ONLY)
  execute_process(COMMAND ${GZIP} -9nf ${KES_PACKAGING_OUT}/${package}/changelog)
  install(FILES ${KES_PACKAGING_OUT}/${package}/changelog.gz ${KES_PACKAGING_DIR}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${package} COMPONENT ${component})
endforeach()
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/fleet-upgrades.md
              ${PROJECT_SOURCE_DIR}/docs/cli-json.md
              ${PROJECT_SOURCE_DIR}/docs/cli-json-schema-v1.json ${PROJECT_SOURCE_DIR}/docs/record.md
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/kestrune COMPONENT kestrune)

# --- CPack. ------------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME kestrune)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kestrune developers <kestrune@example.org>")
set(CPACK_PACKAGE_VENDOR "Kestrune developers")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL kestrune dvrd)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION misc)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
# Dependencies come from dpkg-shlibdeps' scan of the binaries; only what the maintainer
# scripts call is named by hand.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_KESTRUNE_PACKAGE_NAME kestrune)
set(CPACK_DEBIAN_KESTRUNE_PACKAGE_SECTION electronics)
set(CPACK_COMPONENT_KESTRUNE_DESCRIPTION
    "upgrade the firmware of CCTV cameras on an RS-485 bus
Kestrune upgrades the firmware of CCTV cameras that hang on the control bus
of a digital video recorder, through the DVR over the network or through a
USB RS-485 adapter. The package holds the Qt program, kestrune-cli for
upgrades from a terminal, and kestrune-camsim, a camera simulator.")

set(CPACK_DEBIAN_DVRD_PACKAGE_NAME kestrune-dvrd)
set(CPACK_DEBIAN_DVRD_PACKAGE_SECTION net)
set(CPACK_DEBIAN_DVRD_PACKAGE_DEPENDS "adduser")
set(CPACK_COMPONENT_DVRD_DESCRIPTION
    "DVR side of the Kestrune camera firmware link
kestrune-dvrd checks each Kestrune client's login (SCRAM-SHA-256), opens one
of the serial ports or simulated camera buses of its port map and relays the
bytes. It runs as a systemd service under its own system user, which may
open serial ports through the dialout group.")
set(CPACK_DEBIAN_DVRD_PACKAGE_CONTROL_EXTRA
    ${KES_PACKAGING_DIR}/dvrd/postinst ${KES_PACKAGING_DIR}/dvrd/prerm
    ${KES_PACKAGING_DIR}/dvrd/postrm ${KES_PACKAGING_DIR}/dvrd/conffiles)

include(CPack)
