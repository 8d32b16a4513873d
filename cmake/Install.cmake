# Install layout (GNU install directories) and the Debian package. Every
# file is installed from here, so that the layout is the same whatever the
# prefix and no two rules name one file.
#
#   bin/                         the programs and the window
#   share/tarnoset/              FlashChip.ini, copied into a user's program
#                                folder on first use
#   lib/udev/rules.d/            the rules of packaging/udev/
#   share/man/man1/              the man pages of packaging/man/ (gzip -9n)
#   share/bash-completion/completions/tarnoset-cli
#   share/applications/, share/icons/hicolor/   the window's entry and icon
#   share/doc/tarnoset/          README, the event stream, copyright, changelog
#
# The target tarnoset-installed builds every program that is installed;
# scripts/package builds it before CPack.

include(GNUInstallDirs)

set(TARNOSET_INSTALL_DATADIR ${CMAKE_INSTALL_DATADIR}/tarnoset)
file(RELATIVE_PATH TARNOSET_DATA_FROM_BIN ${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}
     ${CMAKE_INSTALL_PREFIX}/${TARNOSET_INSTALL_DATADIR})
set(TARNOSET_INSTALLED_DATA_DIR ${CMAKE_INSTALL_PREFIX}/${TARNOSET_INSTALL_DATADIR})
configure_file(${CMAKE_CURRENT_LIST_DIR}/version.h.in ${CMAKE_BINARY_DIR}/generated/common/version.h @ONLY)

# The package's maintainer, also named in its changelog.
set(TARNOSET_PACKAGE_CONTACT "Tarnoset developers <tarnoset-dev@example.org>"
    CACHE STRING "Maintainer of the Debian package: Name <address>")

# The programs a package holds, in one list.
set(TARNOSET_INSTALLED_PROGRAMS tarnoset tarnoset-cli handset-sim orvask-ctl orvask-trace)

# Relative to the prefix: /usr/lib/udev/rules.d for the package (Debian 12
# and every merged-/usr system read it; /lib is a link to /usr/lib there, so
# a second copy under /lib would be the same file twice).
set(TARNOSET_UDEV_DIR lib/udev/rules.d)

function(tarnoset_install_data)
  add_custom_target(tarnoset-installed)
  if(WIN32)
    tarnoset_install_windows()
    return()
  endif()
  foreach(program ${TARNOSET_INSTALLED_PROGRAMS})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
      add_dependencies(tarnoset-installed ${program})
    endif()
  endforeach()
  set(packaging ${PROJECT_SOURCE_DIR}/packaging)
  install(FILES ${PROJECT_SOURCE_DIR}/resources/FlashChip.ini DESTINATION ${TARNOSET_INSTALL_DATADIR})
  file(GLOB rules ${packaging}/udev/*.rules)
  install(FILES ${rules} DESTINATION ${TARNOSET_UDEV_DIR})

  # Man pages and the changelog go in compressed, as Debian keeps them: -n
  # leaves name and time out, so a rebuild gives the same bytes.
  find_program(TARNOSET_GZIP gzip REQUIRED)
  file(GLOB pages ${packaging}/man/*.1)
  set(compressed)
  configure_file(${packaging}/changelog.in ${CMAKE_BINARY_DIR}/packaging/changelog @ONLY)
  foreach(source ${pages} ${CMAKE_BINARY_DIR}/packaging/changelog)
    get_filename_component(name ${source} NAME)
    set(out ${CMAKE_BINARY_DIR}/packaging/${name}.gz)
    add_custom_command(OUTPUT ${out}
      COMMAND ${TARNOSET_GZIP} -9nc ${source} > ${out}
      DEPENDS ${source} VERBATIM)
    list(APPEND compressed ${out})
    if(source MATCHES "\\.1$")
      install(FILES ${out} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
    endif()
  endforeach()
  add_custom_target(tarnoset-compressed ALL DEPENDS ${compressed})
  add_dependencies(tarnoset-installed tarnoset-compressed)

  install(FILES ${packaging}/completion/tarnoset-cli DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions)
  install(FILES ${packaging}/desktop/tarnoset.desktop DESTINATION ${CMAKE_INSTALL_DATADIR}/applications)
  install(FILES ${packaging}/desktop/tarnoset.svg DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/scalable/apps)
  install(FILES ${packaging}/desktop/tarnoset.png DESTINATION ${CMAKE_INSTALL_DATADIR}/icons/hicolor/64x64/apps)
  install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/docs/events.md
                ${PROJECT_SOURCE_DIR}/docs/events.schema.json ${packaging}/copyright
          DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnoset)
  install(FILES ${CMAKE_BINARY_DIR}/packaging/changelog.gz DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/tarnoset)
endfunction()

# Windows: one folder, as a user unpacks the zip. The programs find
# FlashChip.ini beside them and use that folder as their program folder when
# it can be written (else %LOCALAPPDATA%\Tarnoset, with a copy of it).
function(tarnoset_install_windows)
  foreach(program ${TARNOSET_INSTALLED_PROGRAMS})
    if(TARGET ${program})
      install(TARGETS ${program} RUNTIME DESTINATION .)
      add_dependencies(tarnoset-installed ${program})
    endif()
  endforeach()
  install(FILES ${PROJECT_SOURCE_DIR}/resources/FlashChip.ini ${PROJECT_SOURCE_DIR}/packaging/windows/README.txt
                ${PROJECT_SOURCE_DIR}/packaging/copyright ${PROJECT_SOURCE_DIR}/docs/events.md
          DESTINATION .)
endfunction()

# The .deb: scripts/package builds it from the release preset. Its
# dependencies are those dpkg-shlibdeps finds in the programs.
function(tarnoset_package)
  if(WIN32)
    # The zip of scripts/package --windows: tarnoset-VERSION-windows-x86_64/.
    set(CPACK_GENERATOR ZIP)
    set(CPACK_PACKAGE_NAME tarnoset)
    set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
    set(CPACK_PACKAGE_FILE_NAME tarnoset-${PROJECT_VERSION}-windows-x86_64)
    set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
    set(CPACK_STRIP_FILES ON)
    include(CPack)
    return()
  endif()
  set(CPACK_GENERATOR DEB)
  set(CPACK_PACKAGE_NAME tarnoset)
  set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
  set(CPACK_PACKAGE_CONTACT "${TARNOSET_PACKAGE_CONTACT}")
  set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "program, read back and erase the NAND flash of handsets")
  # Lines of the long description stay within 80 columns.
  string(CONCAT description
         "Tarnoset boots a handset through its boot ROM over a serial port or USB,\n"
         "loads the RAM loader and programs, reads back or erases its NAND flash.\n"
         "tarnoset is the desktop window (in Chinese), tarnoset-cli the same runs\n"
         "from a shell or a script; handset-sim emulates a handset on a\n"
         "pseudo-terminal or as a USB/IP server for rehearsal; orvask-ctl drives\n"
         "the DFU driver against a boot ROM.")
  set(CPACK_DEBIAN_PACKAGE_DESCRIPTION "${description}")
  set(CPACK_DEBIAN_PACKAGE_SECTION electronics)
  set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
  set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
  # udev applies the rules; the completion script needs bash-completion's
  # helpers (_init_completion).
  set(CPACK_DEBIAN_PACKAGE_RECOMMENDS "udev, bash-completion")
  # Folders 0755 whatever the umask of the build.
  set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                                  WORLD_READ WORLD_EXECUTE)
  set(CPACK_STRIP_FILES ON)
  set(CPACK_SET_DESTDIR OFF)
  # The package installs into /usr whatever the build's own prefix; the
  # programs find share/tarnoset/ relative to themselves.
  set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
  # Only what install() lays out; tests and benchmarks have no install rules.
  include(CPack)
endfunction()
