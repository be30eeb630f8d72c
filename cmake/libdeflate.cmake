# libdeflate, for the CRC-32 of images: the library checks each image with
# it before the flash request, and the simulated engine with it as it takes
# the image in. Its folding CRC-32 gives the same values as OpenNI's
# xnOSStrNCRC32. Debian's multiarch package serves the native and the i386
# build alike (the i386 toolchain file names the library architecture).
find_path(LIBDEFLATE_INCLUDE_DIR libdeflate.h REQUIRED)
find_library(LIBDEFLATE_LIBRARY deflate REQUIRED)

add_library(LibDeflate::LibDeflate UNKNOWN IMPORTED)
set_target_properties(LibDeflate::LibDeflate PROPERTIES
  IMPORTED_LOCATION "${LIBDEFLATE_LIBRARY}"
  INTERFACE_INCLUDE_DIRECTORIES "${LIBDEFLATE_INCLUDE_DIR}")
