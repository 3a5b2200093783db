# What `cmake --install` puts under the prefix, and the Debian package cpack makes of it
# (scripts/package.sh): ostrel_VERSION_ARCH.deb.
include(GNUInstallDirs)

install(TARGETS ostrel-cli ostrel-router-sim RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/layouts/ DESTINATION ${CMAKE_INSTALL_DATADIR}/ostrel/layouts
        FILES_MATCHING PATTERN "*.layout")
if(TARGET ostrel)
  set(resources ${PROJECT_SOURCE_DIR}/src/app/resources)
  install(TARGETS ostrel RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
  install(FILES ${resources}/ostrel.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  foreach(size 32 48)
    install(FILES ${resources}/ostrel-${size}.png RENAME ostrel.png
            DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/${size}x${size}/apps)
  endforeach()
endif()

# The man page of ostrel-cli, made from its --help when help2man is there.
find_program(OSTREL_HELP2MAN help2man)
if(CMAKE_CROSSCOMPILING OR NOT OSTREL_HELP2MAN)
  message(STATUS "help2man not found (or cross-compiling): no man page for ostrel-cli")
else()
  set(man_page ${PROJECT_BINARY_DIR}/ostrel-cli.1.gz)
  add_custom_command(OUTPUT ${man_page}
    COMMAND ${CMAKE_COMMAND} -DHELP2MAN=${OSTREL_HELP2MAN} -DPROGRAM=$<TARGET_FILE:ostrel-cli>
            -DVERSION=${PROJECT_VERSION} -DOUTPUT=${man_page} -P ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
    DEPENDS ostrel-cli ${CMAKE_CURRENT_LIST_DIR}/man_page.cmake
    COMMENT "Writing the man page of ostrel-cli from its --help")
  add_custom_target(ostrel-cli-man-page ALL DEPENDS ${man_page})
  install(FILES ${man_page} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ostrel)
set(CPACK_PACKAGE_CONTACT "ostrel developers")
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
