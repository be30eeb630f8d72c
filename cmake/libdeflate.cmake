# libdeflate, for the CRC-32 of images: the library checks each image with
# it before the flash request, and the simulated engine with it as it takes
# the image in. Its folding CRC-32 gives the same values as OpenNI's
# xnOSStrNCRC32. Debian's multiarch package serves the native and the i386
# build alike (the i386 toolchain file names the library architecture).
# Debian has no mingw-w64 build of it, so the Windows build compiles its
# CRC-32 files from Debian's source package, which scripts/setup.sh fetches
# into the build tree beside OpenNI's.
if(WIN32)
  set(LIBDEFLATE_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/libdeflate-src" CACHE PATH
    "libdeflate's unpacked source (scripts/setup.sh puts it there)")
  if(NOT EXISTS "${LIBDEFLATE_SOURCE_DIR}/.patched")
    message(FATAL_ERROR "No libdeflate source in ${LIBDEFLATE_SOURCE_DIR}: run scripts/setup.sh")
  endif()
  add_library(libdeflate_crc32 STATIC
    ${LIBDEFLATE_SOURCE_DIR}/lib/crc32.c
    ${LIBDEFLATE_SOURCE_DIR}/lib/utils.c
    ${LIBDEFLATE_SOURCE_DIR}/lib/x86/cpu_features.c)
  target_include_directories(libdeflate_crc32 PUBLIC ${LIBDEFLATE_SOURCE_DIR})
  target_compile_options(libdeflate_crc32 PRIVATE -O2 -w)
  add_library(LibDeflate::LibDeflate ALIAS libdeflate_crc32)
  return()
endif()

find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIBRARY deflate REQUIRED)

add_library(LibDeflate::LibDeflate UNKNOWN IMPORTED)
set_target_properties(LibDeflate::LibDeflate PROPERTIES
  IMPORTED_LOCATION "${LIBDEFLATE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBDEFLATE_INCLUDE_DIR}")
