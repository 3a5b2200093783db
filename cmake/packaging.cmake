# What `cmake --install` puts under the prefix, and the Debian package cpack makes of it
# (scripts/package.sh): ostrel_VERSION_ARCH.deb.
include(GNUInstallDirs)

set(OSTREL_MAINTAINER "ostrel developers <ostrel@ostrel.invalid>" CACHE STRING
    "The Debian package's Maintainer: a name and a mail address")
set(OSTREL_APPSTREAM_ID "invalid.ostrel.ostrel" CACHE STRING
    "The window program's AppStream component id, a reverse domain name")
set(OSTREL_SCREENSHOT_BASE_URL "" CACHE STRING
    "Web address of the folder that holds README.md; when given, the AppStream metainfo shows its first picture")

# This release's entry in the changelog: its version must be the project's, its date goes
# into the metainfo.
set(changelog ${PROJECT_SOURCE_DIR}/changelog)
file(STRINGS ${changelog} changelog_lines)
list(GET changelog_lines 0 changelog_head)
if(NOT changelog_head MATCHES "^ostrel \\(${PROJECT_VERSION}\\) ")
  message(FATAL_ERROR "changelog: the first entry is not ostrel (${PROJECT_VERSION}): ${changelog_head}")
endif()
set(months Jan Feb Mar Apr May Jun Jul Aug Sep Oct Nov Dec)
set(month_numbers 01 02 03 04 05 06 07 08 09 10 11 12)
foreach(line IN LISTS changelog_lines)
  if(line MATCHES "^ -- .*  [A-Za-z]+, ([0-9]+) ([A-Za-z]+) ([0-9]+) ")
    set(day ${CMAKE_MATCH_1})
    set(year ${CMAKE_MATCH_3})
    list(FIND months ${CMAKE_MATCH_2} month)
    if(month EQUAL -1)
      message(FATAL_ERROR "changelog: no month ${CMAKE_MATCH_2} in: ${line}")
    endif()
    list(GET month_numbers ${month} month)
    string(LENGTH ${day} digits)
    if(digits EQUAL 1)
      set(day 0${day})
    endif()
    set(OSTREL_RELEASE_DATE ${year}-${month}-${day})
    break()
  endif()
endforeach()
if(NOT OSTREL_RELEASE_DATE)
  message(FATAL_ERROR "changelog: no date line ( -- NAME <ADDRESS>  DAY, DD MON YYYY ...) in the first entry")
endif()

install(TARGETS ostrel-cli ostrel-router-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/layouts/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel/layouts
        FILES_MATCHING PATTERN "*.layout")
if(TARGET ostrel)
  set(resources ${PROJECT_SOURCE_DIR}/src/app/resources)
  install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${resources}/ostrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 16 24 32 48 64 128 256)
    install(FILES ${resources}/ostrel-${size}.png RENAME ostrel.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
  install(FILES ${resources}/ostrel.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)

  set(TEMPLATE ${resources}/ostrel.metainfo.xml.in)
  set(OUTPUT ${PROJECT_BINARY_DIR}/${OSTREL_APPSTREAM_ID}.metainfo.xml)
  set(ID ${OSTREL_APPSTREAM_ID})
  set(VERSION ${PROJECT_VERSION})
  set(DATE ${OSTREL_RELEASE_DATE})
  set(SCREENSHOT_BASE_URL ${OSTREL_SCREENSHOT_BASE_URL})
  include(${CMAKE_CURRENT_LIST_DIR}/metainfo.cmake)
  install(FILES ${OUTPUT} DESTINATION ${CMAKE_INSTALL_DATADIR}/metainfo)
endif()

# /usr/share/doc/ostrel: the copyright file and the changelog.
set(changelog_gz ${PROJECT_BINARY_DIR}/changelog.gz)
add_custom_command(OUTPUT ${changelog_gz}
  COMMAND gzip -9nc ${changelog} > ${changelog_gz}
  DEPENDS ${changelog}
  COMMENT "Compressing the changelog")
add_custom_target(ostrel-changelog ALL DEPENDS ${changelog_gz})
install(FILES ${CMAKE_CURRENT_LIST_DIR}/debian/copyright ${changelog_gz} DESTINATION ${CMAKE_INSTALL_DOCDIR})

# The man pages, made from the programs' --help when help2man is there.
find_program(OSTREL_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING OR NOT OSTREL_HELP2MAN)
  message(STATUS "help2man not found (or cross-compiling): no man pages")
else()
  function(ostrel_man_page target summary)
    set(page ${PROJECT_BINARY_DIR}/${target}.1.gz)
    set(include_file ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/man/${target}.h2m)
    add_custom_command(OUTPUT ${page}
      COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${OSTREL_HELP2MAN} -DPROGRAM=$<TARGET_FILE:${target}>
              -DNAME=${target} "-DSUMMARY=${summary}" -DVERSION=${PROJECT_VERSION}
              -DINCLUDE=${include_file} -DDATADIR=${CMAKE_INSTALL_FULL_DATADIR} -DOUTPUT=${page}
              -P ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/man_page.cmake
      DEPENDS ${target} ${include_file} ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/man_page.cmake
      COMMENT "Writing the man page of ${target} from its --help")
    add_custom_target(${target}-man-page ALL DEPENDS ${page})
    install(FILES ${page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  endfunction()
  ostrel_man_page(ostrel-cli "flash a boot loader or firmware image into a router through its U-Boot boot monitor")
  ostrel_man_page(ostrel-router-sim "a simulated router with an ar7240 boot monitor on a pseudo-terminal")
  if(TARGET ostrel)
    ostrel_man_page(ostrel "the window program that flashes an ar7240 router")
  endif()
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_CONTACT "${OSTREL_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${OSTREL_MAINTAINER}")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "boot loader and firmware flashing for ar7240 routers")
# CPack writes this into a CMake file of its own: no double quotes in it.
set(CPACK_PACKAGE_DESCRIPTION [=[
ostrel writes a new boot loader or firmware image into the flash of a router
whose boot monitor prompt is ar7240>, over its serial console. The image
reaches the router's RAM by TFTP from ostrel's own server or by YMODEM over the
serial line. The window program ostrel and the command line ostrel-cli share
one core; ostrel-router-sim is a simulated router for trying them out.]=])
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS libcap2-bin) # setcap, for the postinst; the rest from shlibdeps
set(CPACK_DEBIAN_PACKAGE_CONTROL_EXTRA ${CMAKE_CURRENT_LIST_DIR}/debian/postinst ${CMAKE_CURRENT_LIST_DIR}/debian/prerm)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_STRIP_FILES ON)
include(CPack)
