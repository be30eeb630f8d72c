# Toolchain file for the 32-bit Windows build: mingw-w64's i686 compilers of
# the posix thread model (the win32 model's libstdc++ has no std::mutex or
# std::thread), and Wine to run what the build makes.
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86)
set(QU_MINGW_TRIPLET i686-w64-mingw32)
set(CMAKE_C_COMPILER ${QU_MINGW_TRIPLET}-gcc-posix)
set(CMAKE_CXX_COMPILER ${QU_MINGW_TRIPLET}-g++-posix)
set(CMAKE_RC_COMPILER ${QU_MINGW_TRIPLET}-windres)
set(CMAKE_FIND_ROOT_PATH /usr/${QU_MINGW_TRIPLET})
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_PACKAGE ONLY)
# GCC's runtime (libgcc, libstdc++, winpthread) is linked into each binary,
# so a DLL or program needs no DLL but the system's and the project's own
set(CMAKE_EXE_LINKER_FLAGS_INIT "-static")
set(CMAKE_SHARED_LINKER_FLAGS_INIT "-static")
set(CMAKE_CROSSCOMPILING_EMULATOR wine)
