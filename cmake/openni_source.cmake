# OpenNI 1.5 built from Debian's source package, which scripts/setup.sh
# fetches and patches into the build tree (never into the repo). This part
# names the files that every OpenNI call of the project needs whatever the
# platform; openni_windows.cmake and openni_instrumented.cmake add their
# platform's files and make the library.
set(OPENNI_SOURCE_DIR "${PROJECT_SOURCE_DIR}/build/openni-src" CACHE PATH
  "OpenNI's unpacked and patched source (scripts/setup.sh puts it there)")
if(NOT EXISTS "${OPENNI_SOURCE_DIR}/.patched")
  message(FATAL_ERROR "No OpenNI source in ${OPENNI_SOURCE_DIR}: run scripts/setup.sh")
endif()

set(OPENNI_COMMON_SOURCES
  # openNI.cpp registers the status texts that xnGetStatusString gives
  Source/OpenNI/openNI.cpp
  Source/OpenNI/XnOS.cpp
  Source/OpenNI/XnLog.cpp
  Source/OpenNI/XnLogConsoleWriter.cpp
  Source/OpenNI/XnLogFileWriter.cpp
  Source/OpenNI/XnStatusRegister.cpp
  Source/OpenNI/XnDump.cpp
  Source/OpenNI/XnDumpFileWriter.cpp
  # the log reads its settings from XML
  Source/OpenNI/XnXml.cpp
  Externals/TinyXml/tinystr.cpp
  Externals/TinyXml/tinyxml.cpp
  Externals/TinyXml/tinyxmlerror.cpp
  Externals/TinyXml/tinyxmlparser.cpp)
list(TRANSFORM OPENNI_COMMON_SOURCES PREPEND "${OPENNI_SOURCE_DIR}/")

set(OPENNI_PRIVATE_INCLUDE_DIRS
  ${OPENNI_SOURCE_DIR}/Source ${OPENNI_SOURCE_DIR}/Source/OpenNI ${OPENNI_SOURCE_DIR}/Externals/TinyXml)

# OpenNI's licence texts beside the library built from it
function(openni_ship_licences target)
  add_custom_command(TARGET ${target} POST_BUILD
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OPENNI_SOURCE_DIR}/LGPL.txt $<TARGET_FILE_DIR:${target}>/OpenNI-LGPL.txt
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OPENNI_SOURCE_DIR}/GPL.txt $<TARGET_FILE_DIR:${target}>/OpenNI-GPL.txt
    COMMAND ${CMAKE_COMMAND} -E copy_if_different ${OPENNI_SOURCE_DIR}/debian/copyright
      $<TARGET_FILE_DIR:${target}>/OpenNI-copyright.txt
    VERBATIM)
endfunction()
