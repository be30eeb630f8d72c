# OpenNI.dll and its import library for the Windows build, from OpenNI's
# common files and its Win32 platform files, compiled with mingw-w64 through
# the compatibility header mingw_openni_compat.h. A DLL of its own, not a
# static library: openNI.cpp has its own DllMain, and linked statically
# OpenNI's xn* exports would become the exports of the project's DLL.
include(${CMAKE_CURRENT_LIST_DIR}/openni_source.cmake)

set(OPENNI_WIN32_SOURCES XnOSWin32 Win32CriticalSections Win32Events Win32Files Win32INI Win32Memory
  Win32Processes Win32Strings Win32Threads Win32Time)
list(TRANSFORM OPENNI_WIN32_SOURCES REPLACE "(.+)" "${OPENNI_SOURCE_DIR}/Source/OpenNI/Win32/\\1.cpp")

add_library(openni_windows SHARED ${OPENNI_COMMON_SOURCES} ${OPENNI_WIN32_SOURCES})
set_target_properties(openni_windows PROPERTIES OUTPUT_NAME OpenNI PREFIX "")
target_compile_definitions(openni_windows PRIVATE
  WIN32 _WINDOWS _USRDLL XN_EXPORTS NDEBUG _CRT_SECURE_NO_WARNINGS)
target_include_directories(openni_windows PRIVATE ${OPENNI_PRIVATE_INCLUDE_DIRS})
target_include_directories(openni_windows PUBLIC ${OPENNI_SOURCE_DIR}/Include)
# OpenNI's code is built as it comes: its warnings are not the project's
target_compile_options(openni_windows PRIVATE -w)
target_compile_options(openni_windows PUBLIC "SHELL:-include ${CMAKE_CURRENT_LIST_DIR}/mingw_openni_compat.h")
target_compile_options(openni_windows INTERFACE
  # OpenNI's headers mark the log calls that the library must use as deprecated
  -Wno-deprecated-declarations -Wno-attribute-warning
  # and use MSVC pragmas that GCC does not know
  -Wno-unknown-pragmas)
openni_ship_licences(openni_windows)

add_library(OpenNI::OpenNI ALIAS openni_windows)
