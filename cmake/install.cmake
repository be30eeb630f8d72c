# Installed like a Debian program: the tool in bin/, the library with its
# SONAME and development link, the public header and a pkg-config file, the
# simulated engine in the package's private library folder, a man page and
# bash completion. `cpack -G DEB` in the build tree makes the .deb.

install(TARGETS quarvel-upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS quarvel_upgrade
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP)
if(NOT WIN32)
  # the build tree's RUNPATH finds the simulated engine beside the library;
  # installed, the engine is the system's (or the one the tool binds)
  install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quarvel_upgrade>\")")
endif()
install(TARGETS quarvel_upgrade
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY)
install(TARGETS XnEECore
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}/${QU_PRIVATE_DIR_NAME})
if(NOT WIN32)
  # installed, the engine finds the system's OpenNI as any library does
  install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/${QU_PRIVATE_DIR_NAME}/$<TARGET_FILE_NAME:XnEECore>\")")
endif()
install(FILES include/quarvel_upgrade.h include/quarvel_platform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

# The pkg-config file finds the prefix from where it is installed, so the
# same file serves an install under any prefix and the .deb under /usr.
file(RELATIVE_PATH QU_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarvel-upgrade.pc.in ${PROJECT_BINARY_DIR}/quarvel-upgrade.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarvel-upgrade.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

install(FILES ${PROJECT_SOURCE_DIR}/host/quarvel-upgrade.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quarvel-upgrade)

# The man page is made from the tool's own --help and --version by help2man,
# with the sections of docs/quarvel-upgrade.h2m, so it never drifts from the
# tool.
find_program(QU_HELP2MAN help2man)
if(QU_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  set(QU_MAN_PAGE ${PROJECT_BINARY_DIR}/quarvel-upgrade.1)
  add_custom_command(OUTPUT ${QU_MAN_PAGE}
    COMMAND ${QU_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
      --name "upgrade the firmware of a quarvel depth sensor"
      --include ${PROJECT_SOURCE_DIR}/docs/quarvel-upgrade.h2m
      --output ${QU_MAN_PAGE} $<TARGET_FILE:quarvel-upgrade>
    DEPENDS quarvel-upgrade ${PROJECT_SOURCE_DIR}/docs/quarvel-upgrade.h2m
    COMMENT "Making the man page quarvel-upgrade.1")
  add_custom_target(man_page ALL DEPENDS ${QU_MAN_PAGE})
  install(FILES ${QU_MAN_PAGE} DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
endif()

set(CPACK_PACKAGE_NAME quarvel-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "quarvel-upgrade maintainers <quarvel-upgrade@localhost>")
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "firmware-upgrade library and tool of the quarvel depth sensor")
set(CPACK_PACKAGE_DESCRIPTION
  "The upgrade library (22 plain C exports), the quarvel-upgrade command-line tool, and a simulated device engine for the tool's rehearsals and demo, kept in a private folder.")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# the simulated engine is the package's own: the library's dependency on the
# engine's name is met by it (or by a real engine) without a package for it
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/lib/${QU_PRIVATE_DIR_NAME} ${PROJECT_BINARY_DIR}/lib)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
include(CPack)
