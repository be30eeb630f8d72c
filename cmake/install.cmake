# Installed like a Debian program, in four parts that are also the four
# packages of `cpack -G DEB`:
#   tool     quarvel-upgrade: the tool in bin/, its own copy of the simulated
#            engine for the twin in the package's private lib/quarvel-upgrade/,
#            the man page and the bash completion
#   library  libquarvel-upgrade1: the library with its SONAME in the
#            architecture's library folder
#   engine   quarvel-sim-engine: the simulated engine with its SONAME in the
#            architecture's library folder, one provider of the virtual
#            xneecore-engine that the library depends on; a vendor's engine
#            package providing the same takes its place
#   dev      libquarvel-upgrade-dev: the public headers, the development link
#            and the pkg-config file
# Each part carries the copyright file and the changelog in its own
# share/doc/<package>/.

set(QU_MAINTAINER "quarvel-upgrade maintainers <quarvel-upgrade@example.org>")
set(qu_tool_package quarvel-upgrade)
set(qu_library_package libquarvel-upgrade${PROJECT_VERSION_MAJOR})
set(qu_dev_package libquarvel-upgrade-dev)
set(qu_engine_package quarvel-sim-engine)
set(qu_engine_virtual xneecore-engine)

install(TARGETS quarvel-upgrade RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR} COMPONENT tool)
install(TARGETS quarvel_upgrade
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_SKIP COMPONENT library)
# the build tree's RUNPATH finds the simulated engine beside the library;
# installed, the engine is the system's (or the one the tool binds)
install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_LIBDIR}/$<TARGET_FILE_NAME:quarvel_upgrade>\")"
  COMPONENT library)
install(TARGETS quarvel_upgrade
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} NAMELINK_ONLY COMPONENT dev)
# the same engine twice: the system's, which the library finds as any
# library, and the tool's own for the twin, which no engine package replaces
install(TARGETS XnEECore LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR} COMPONENT engine)
install(TARGETS XnEECore LIBRARY DESTINATION ${QU_INSTALL_PRIVATE_DIR} COMPONENT tool)
# installed, the engine finds the system's OpenNI as any library does
foreach(qu_engine_place engine:${CMAKE_INSTALL_LIBDIR} tool:${QU_INSTALL_PRIVATE_DIR})
  string(REPLACE ":" ";" qu_engine_place "${qu_engine_place}")
  list(GET qu_engine_place 0 qu_engine_part)
  list(GET qu_engine_place 1 qu_engine_dir)
  install(CODE "file(RPATH_REMOVE FILE \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${qu_engine_dir}/$<TARGET_FILE_NAME:XnEECore>\")"
    COMPONENT ${qu_engine_part})
endforeach()
install(FILES include/quarvel_upgrade.h include/quarvel_platform.h
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR} COMPONENT dev)

# The pkg-config file finds the prefix from where it is installed, so the
# same file serves an install under any prefix and the .deb under /usr.
file(RELATIVE_PATH QU_PC_TO_PREFIX "${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig" "${CMAKE_INSTALL_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/cmake/quarvel-upgrade.pc.in ${PROJECT_BINARY_DIR}/quarvel-upgrade.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quarvel-upgrade.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig COMPONENT dev)

install(FILES ${PROJECT_SOURCE_DIR}/host/quarvel-upgrade.bash-completion
  DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions RENAME quarvel-upgrade COMPONENT tool)

# gzip -9n: Debian's compression of man pages and changelogs, without the
# file's name and time.
find_program(QU_GZIP gzip)

# The man page is made from the tool's own --help by help2man, with the
# sections of docs/quarvel-upgrade.h2m, so it never drifts from the tool.
find_program(QU_HELP2MAN help2man)
if(QU_HELP2MAN AND QU_GZIP AND NOT CMAKE_CROSSCOMPILING)
  set(QU_MAN_PAGE ${PROJECT_BINARY_DIR}/quarvel-upgrade.1)
  # help2man names the page after the program it runs: the tool's help,
  # read through cmake/man_page_help.sh, by a program of the tool's name
  set(qu_man_help ${PROJECT_BINARY_DIR}/man/quarvel-upgrade)
  file(GENERATE OUTPUT ${qu_man_help}
    CONTENT "#!/bin/sh\nexec '${PROJECT_SOURCE_DIR}/cmake/man_page_help.sh' '$<TARGET_FILE:quarvel-upgrade>' \"$@\"\n"
    FILE_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
  add_custom_command(OUTPUT ${QU_MAN_PAGE} ${QU_MAN_PAGE}.gz
    COMMAND ${QU_HELP2MAN} --no-info --no-discard-stderr --version-string=${PROJECT_VERSION}
      --name "upgrade the firmware of a quarvel depth sensor"
      --include ${PROJECT_SOURCE_DIR}/docs/quarvel-upgrade.h2m
      --output ${QU_MAN_PAGE} ${qu_man_help}
    COMMAND ${QU_GZIP} -9n -c ${QU_MAN_PAGE} > ${QU_MAN_PAGE}.gz
    DEPENDS quarvel-upgrade ${qu_man_help} ${PROJECT_SOURCE_DIR}/docs/quarvel-upgrade.h2m
      ${PROJECT_SOURCE_DIR}/cmake/man_page_help.sh
    COMMENT "Making the man page quarvel-upgrade.1")
  add_custom_target(man_page ALL DEPENDS ${QU_MAN_PAGE} ${QU_MAN_PAGE}.gz)
  if(QU_TESTS)
    add_test(NAME ManPage.EachThingOnceInItsSection
      COMMAND ${CMAKE_COMMAND} -DMAN_PAGE=${QU_MAN_PAGE} -DTOOL=$<TARGET_FILE:quarvel-upgrade>
        -P ${PROJECT_SOURCE_DIR}/cmake/check_man_page.cmake)
  endif()
  install(FILES ${QU_MAN_PAGE}.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 COMPONENT tool)
endif()

# The changelog, in Debian's form, and the copyright file, in each package.
if(QU_GZIP)
  set(qu_changelog ${PROJECT_BINARY_DIR}/debian/changelog)
  configure_file(${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in ${qu_changelog} @ONLY)
  add_custom_command(OUTPUT ${qu_changelog}.gz
    COMMAND ${QU_GZIP} -9n -c ${qu_changelog} > ${qu_changelog}.gz
    DEPENDS ${qu_changelog} ${PROJECT_SOURCE_DIR}/cmake/debian/changelog.in)
  add_custom_target(debian_changelog ALL DEPENDS ${qu_changelog}.gz)
  foreach(part tool library engine dev)
    install(FILES ${qu_changelog}.gz ${PROJECT_SOURCE_DIR}/cmake/debian/copyright
      DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/${qu_${part}_package} COMPONENT ${part})
  endforeach()
endif()

set(CPACK_PACKAGE_NAME quarvel-upgrade)
set(CPACK_PACKAGE_VERSION ${PROJECT_VERSION})
set(CPACK_PACKAGE_CONTACT "${QU_MAINTAINER}")
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_COMPONENTS_ALL tool library engine dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_STRIP_FILES ON)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# dpkg-shlibdeps finds the engine in the build tree and knows no package of
# it: the library's dependency on an engine is the virtual xneecore-engine,
# which any engine package provides (below)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS_PRIVATE_DIRS
  ${PROJECT_BINARY_DIR}/lib/${QU_PRIVATE_DIR_NAME} ${PROJECT_BINARY_DIR}/lib)
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
# CPack writes postinst and postrm scripts that call ldconfig for a package
# with a library under /usr/lib unless the package names scripts of its own;
# these names are of none (neither exists), so that no package has them, and
# the library's package has dpkg run ldconfig once through its trigger
set(qu_no_ldconfig_scripts ${PROJECT_BINARY_DIR}/debian/none/postinst ${PROJECT_BINARY_DIR}/debian/none/postrm)

set(CPACK_DEBIAN_TOOL_PACKAGE_NAME ${qu_tool_package})
set(CPACK_DEBIAN_TOOL_PACKAGE_SECTION utils)
# the tool loads the library at run time, so no link of its names it
set(CPACK_DEBIAN_TOOL_PACKAGE_DEPENDS "${qu_library_package} (= ${PROJECT_VERSION})")
set(CPACK_DEBIAN_TOOL_PACKAGE_CONTROL_EXTRA ${qu_no_ldconfig_scripts})
set(CPACK_COMPONENT_TOOL_DESCRIPTION "upgrade the firmware of a quarvel depth sensor
quarvel-upgrade checks, rehearses and runs an upgrade of the firmware in the
flash of one quarvel depth sensor, through the upgrade library. Before the
first write it rehearses the upgrade on a simulated twin of the sensor and
shows the plan; afterwards it reads the sensor back. It also lists the
sensor's flash and the runs recorded in a package directory.
The simulated device engine that the rehearsals and the demo run on is kept
in the package's private folder, never where a real engine would live.")

set(CPACK_DEBIAN_LIBRARY_PACKAGE_NAME ${qu_library_package})
set(CPACK_DEBIAN_LIBRARY_PACKAGE_SECTION libs)
# the library runs on any package's engine of its SONAME: the simulated one
# or a vendor's
set(CPACK_DEBIAN_LIBRARY_PACKAGE_DEPENDS "${qu_engine_virtual}")
# what a program linked against the library depends on: the library's
# package of this version or later (the SONAME changes with the interface)
set(qu_shlibs ${PROJECT_BINARY_DIR}/debian/library/shlibs)
file(WRITE ${qu_shlibs}
  "libquarvel_upgrade ${PROJECT_VERSION_MAJOR} ${qu_library_package} (>= ${PROJECT_VERSION})\n")
set(CPACK_DEBIAN_LIBRARY_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${qu_shlibs} ${qu_no_ldconfig_scripts})
set(CPACK_COMPONENT_LIBRARY_DESCRIPTION "firmware-upgrade library of the quarvel depth sensor
The library that upgrades the firmware in the flash of one quarvel depth
sensor: 22 plain C functions that a host calls in order, from connecting
and finding the configuration that applies to uploading its images and
shutting down. It drives the sensor through its device engine.")

set(CPACK_DEBIAN_ENGINE_PACKAGE_NAME ${qu_engine_package})
set(CPACK_DEBIAN_ENGINE_PACKAGE_SECTION libs)
# one engine at a time owns libXnEECore.so.N: each engine package provides
# the virtual name and conflicts with (and replaces) every other that does
set(CPACK_DEBIAN_ENGINE_PACKAGE_PROVIDES ${qu_engine_virtual})
set(CPACK_DEBIAN_ENGINE_PACKAGE_CONFLICTS ${qu_engine_virtual})
set(CPACK_DEBIAN_ENGINE_PACKAGE_REPLACES ${qu_engine_virtual})
# a program linked against the engine depends on an engine, not on this one
set(qu_engine_shlibs ${PROJECT_BINARY_DIR}/debian/engine/shlibs)
file(WRITE ${qu_engine_shlibs} "libXnEECore ${QU_ENGINE_SOVERSION} ${qu_engine_virtual}\n")
set(CPACK_DEBIAN_ENGINE_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/triggers ${qu_engine_shlibs} ${qu_no_ldconfig_scripts})
# the package is named for what it is, one of the engines that may stand in
# the engine's place, rather than for the SONAME that they all share
install(FILES ${PROJECT_SOURCE_DIR}/cmake/debian/quarvel-sim-engine.lintian-overrides
  DESTINATION ${CMAKE_INSTALL_DATADIR}/lintian/overrides RENAME ${qu_engine_package} COMPONENT engine)
set(CPACK_COMPONENT_ENGINE_DESCRIPTION "simulated device engine of the quarvel depth sensor
The device engine that the quarvel firmware-upgrade library drives, with a
simulated sensor behind the engine's classes: its firmware version, flash
file table and flashed bytes kept in a sensor file (sim-sensor.json) in the
working directory. It provides xneecore-engine, as a vendor's engine of the
same name does, which takes its place when installed.")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${qu_dev_package})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
# the device engine that linking the library needs comes with the library's
# dependency on one
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS "${qu_library_package} (= ${PROJECT_VERSION})")
set(CPACK_COMPONENT_DEV_DESCRIPTION "firmware-upgrade library of the quarvel depth sensor (development files)
The public C header of the quarvel depth sensor's firmware-upgrade library,
its development link and its pkg-config file (quarvel-upgrade), for
programs that link the library rather than load it at run time.")
include(CPack)
