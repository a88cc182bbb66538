# Man pages, compressed as Debian installs them, the documentation, and the
# Debian package made by CPack ("cpack -G DEB" in the build directory, or the
# "package" target); "lintian" finds no error in it.

find_program(KAVO_GZIP gzip REQUIRED)
set(KAVO_MAN_PAGES updater.8 kavosim.1 kavo-package.5)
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

# What Debian's policy wants beside every package: the copyright, the
# changelog (compressed), and here the README and the JSON schema of the
# reports that kavosim(1) points to.
set(KAVO_DOC_DIR ${CMAKE_INSTALL_DATADIR}/doc/kavo-updater)
set(KAVO_CHANGELOG ${PROJECT_BINARY_DIR}/doc/changelog.gz)
add_custom_command(OUTPUT ${KAVO_CHANGELOG}
                   COMMAND ${CMAKE_COMMAND} -E copy ${PROJECT_SOURCE_DIR}/packaging/changelog
                           ${PROJECT_BINARY_DIR}/doc/changelog
                   COMMAND ${KAVO_GZIP} -9nf ${PROJECT_BINARY_DIR}/doc/changelog
                   DEPENDS ${PROJECT_SOURCE_DIR}/packaging/changelog VERBATIM)
add_custom_target(package_docs ALL DEPENDS ${KAVO_CHANGELOG})
install(FILES ${PROJECT_SOURCE_DIR}/packaging/copyright ${KAVO_CHANGELOG}
              ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/doc/kavosim-report.schema.json
        DESTINATION ${KAVO_DOC_DIR})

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
# and the updater in them run by name: mke2fs (e2fsprogs), mount and umount,
# xz and rsync; strace fails and records the calls of a run (run --fail-call,
# faults). What they also run from coreutils, util-linux, tar, grep and
# sed is essential to every Debian system and so is not listed.
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_DEPENDS "e2fsprogs, mount, xz-utils, rsync, strace")
set(CPACK_STRIP_FILES ON)
include(CPack)
