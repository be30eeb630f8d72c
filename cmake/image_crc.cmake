# The library's CRC-32 of images (image_crc): ISA-L's crc32_gzip_refl on
# x86-64 Linux, where Debian builds it, some three times as fast there as
# libdeflate's; libdeflate's on i386 and Windows, for which ISA-L has no
# code. Both give exactly the values of OpenNI's xnOSStrNCRC32
# (tests/crc32_test.cpp). The simulated engine keeps libdeflate's.
add_library(image_crc INTERFACE)
target_link_libraries(image_crc INTERFACE LibDeflate::LibDeflate)
if(NOT WIN32 AND CMAKE_SIZEOF_VOID_P EQUAL 8 AND CMAKE_SYSTEM_PROCESSOR MATCHES "x86_64|AMD64")
  find_path(ISAL_INCLUDE_DIR isa-l/crc.h REQUIRED)
  find_library(ISAL_LIBRARY isal REQUIRED)
  target_include_directories(image_crc INTERFACE ${ISAL_INCLUDE_DIR})
  target_link_libraries(image_crc INTERFACE ${ISAL_LIBRARY})
  target_compile_definitions(image_crc INTERFACE QU_IMAGE_CRC_ISAL=1)
endif()
