# Man pages, compressed as Debian installs them, and the Debian package made
# by CPack ("cpack -G DEB" in the build directory, or the "package" target).

find_program(KAVO_GZIP gzip REQUIRED)
set(KAVO_MAN_PAGES updater.8 kavosim.1)
set(KAVO_MAN_OUTPUTS)
foreach(page IN LISTS KAVO_MAN_PAGES)
  set(source ${PROJECT_SOURCE_DIR}/doc/${page})
  set(output ${PROJECT_BINARY_DIR}/doc/${page}.gz)
  # -n: no name or time stamp inside, so the package builds the same twice.
  add_custom_command(OUTPUT ${output}
                     COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/doc/${page}
                     COMMAND ${KAVO_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/${page}
                     DEPENDS ${source} VERBATIM)
  list(APPEND KAVO_MAN_OUTPUTS ${output})
  string(REGEX REPLACE "^.*\\.([0-9])$" "\\1" section ${page})
  install(FILES ${output} DESTINATION ${CMAKE_INSTALL_MANDIR}/man${section})
endforeach()
add_custom_target(man_pages ALL DEPENDS ${KAVO_MAN_OUTPUTS})

set(CPACK_PACKAGE_NAME kavo-updater)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "Kavo update engineering <updates@kavo.invalid>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY
    "storage appliance updater and its simulated appliance (kavosim)")
set(CPACK_PACKAGE_DESCRIPTION
    "updater installs an operating-system update on a network storage appliance.\n\
kavosim checks an unpacked update package against an appliance profile and\n\
runs the updater on it in a simulated appliance, with a JSON report.")
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION admin)
# The shared libraries from dpkg-shlibdeps; the programs kavosim's appliances
# run (file systems, loop devices, mounts, the tools an update calls) by name.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS
    "e2fsprogs, util-linux, mount, fdisk, coreutils, tar, xz-utils, rsync, grep, sed")
include(CPack)
