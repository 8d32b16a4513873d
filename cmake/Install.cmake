# Install layout (GNU install directories) and the Debian package.
#
#   bin/                         the programs
#   share/tarnoset/              FlashChip.ini, copied into a user's program
#                                folder on first use
#   lib/udev/rules.d/            the rules of packaging/udev/
#   share/man/man1/              the man pages of packaging/man/
#   share/bash-completion/completions/tarnoset-cli
#
# The window installs itself, its desktop entry and its icon.

include(GNUInstallDirs)

set(TARNOSET_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/tarnoset)
file(RELATIVE_PATH TARNOSET_DATA_FROM_BIN ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${TARNOSET_INSTALL_DATADIR})
set(TARNOSET_INSTALLED_DATA_DIR ${CMAKE_INSTALL_PREFIX}/${TARNOSET_INSTALL_DATADIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/common/version.h @ONLY)

# udev looks in /lib/udev/rules.d (or /usr/lib/... on merged-/usr systems,
# where both are one folder) whatever the prefix.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(TARNOSET_UDEV_DIR /lib/udev/rules.d)
else()
  set(TARNOSET_UDEV_DIR lib/udev/rules.d)
endif()

function(tarnoset_install_data)
  foreach(program tarnoset-cli handset-sim orvask-ctl orvask-trace)
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
    endif()
  endforeach()
  set(packaging ${PROJECT_SOURCE_DIR}/packaging)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/FlashChip.ini DESTINATION ${TARNOSET_INSTALL_DATADIR})
  file(GLOB rules ${packaging}/udev/*.rules)
  if(rules)
    install(FILES ${rules} DESTINATION ${TARNOSET_UDEV_DIR})
  endif()
  file(GLOB pages ${packaging}/man/*.1)
  install(FILES ${pages} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  install(FILES ${packaging}/completion/tarnoset-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnoset)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/events.md ${PROJECT_SOURCE_DIR}/docs/events.schema.json
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnoset)
endfunction()

# The .deb: scripts/package builds it from the release preset. Its
# dependencies are those dpkg-shlibdeps finds in the programs.
function(tarnoset_package)
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tarnoset)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "Tarnoset developers <tarnoset@localhost>")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "program, read back and erase the NAND flash of handsets")
  set(CPACK_PACKAGE_DESCRIPTION
      "tarnoset-cli programs the NAND flash of mobile handsets over a serial port, reads it back into files and erases chosen areas; handset-sim emulates a handset on a pseudo-terminal for rehearsal; orvask-ctl drives the DFU driver against an emulated boot ROM.")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS udev)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_SET_DESTDIR OFF)
  # The package installs into /usr whatever the build's own prefix; the
  # programs find share/tarnoset/ relative to themselves.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Only what install() lays out; tests and benchmarks have no install rules.
  include(CPack)
endfunction()
