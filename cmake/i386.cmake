# Toolchain file for the 32-bit build: the same compilers with -m32, and
# OpenNI taken from the i386 sysroot that scripts/setup.sh unpacks, wherever
# the build is configured from: the build tree's sysroot-i386 (or the one
# that SYSROOT_I386 names, as for setup.sh), unless OPENNI_ROOT is given.
set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_C_FLAGS_INIT "-m32")
set(CMAKE_CXX_FLAGS_INIT "-m32")
set(CMAKE_EXE_LINKER_FLAGS_INIT "-m32")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-m32")
set(CMAKE_LIBRARY_ARCHITECTURE i386-linux-gnu)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY NEVER)

if(NOT OPENNI_ROOT)
  if(DEFINED ENV{SYSROOT_I386} AND NOT "$ENV{SYSROOT_I386}" STREQUAL "")
    set(qu_i386_sysroot "$ENV{SYSROOT_I386}")
  else()
    get_filename_component(qu_i386_sysroot "${CMAKE_CURRENT_LIST_DIR}/../build/sysroot-i386" ABSOLUTE)
  endif()
  set(OPENNI_ROOT "${qu_i386_sysroot}/usr" CACHE PATH "Prefix that holds include/ni and lib/libOpenNI.so")
endif()
