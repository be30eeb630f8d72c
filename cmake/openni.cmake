# OpenNI 1.5: the system's copy for the native build, or an unpacked sysroot
# (see scripts/setup.sh) for the i386 build, where the two architectures'
# packages can't be installed side by side. The Windows build and the
# sanitizer builds build it from Debian's source package instead: the one as
# OpenNI.dll, the other instrumented like the project's own code, so that the
# sanitizers see into OpenNI's INI reader and file calls.
option(QU_OPENNI_FROM_SOURCE "Build OpenNI from its source with the sanitizers" ${QU_SANITIZE})
if(WIN32)
  include(${CMAKE_CURRENT_LIST_DIR}/openni_windows.cmake)
  return()
elseif(QU_OPENNI_FROM_SOURCE)
  include(${CMAKE_CURRENT_LIST_DIR}/openni_instrumented.cmake)
  return()
endif()

set(OPENNI_ROOT "/usr" CACHE PATH "Prefix that holds include/ni and lib/libOpenNI.so")

find_path(OPENNI_INCLUDE_DIR XnOS.h PATHS "${OPENNI_ROOT}/include/ni" NO_DEFAULT_PATH REQUIRED)
find_library(OPENNI_LIBRARY OpenNI PATHS "${OPENNI_ROOT}/lib" NO_DEFAULT_PATH REQUIRED)

add_library(OpenNI::OpenNI UNKNOWN IMPORTED)
set_target_properties(OpenNI::OpenNI PROPERTIES
  IMPORTED_LOCATION "${OPENNI_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${OPENNI_INCLUDE_DIR}"
  # OpenNI's headers mark the log calls that the library must use as deprecated
  INTERFACE_COMPILE_OPTIONS "-Wno-deprecated-declarations;-Wno-attribute-warning")
