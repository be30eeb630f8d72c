# libOpenNI.so for the sanitizer builds, from OpenNI's common files and its
# Linux platform files, built with the sanitizers like the project's own code
# (QU_SANITIZE's options apply to it), so that they see into OpenNI's INI
# reader and file calls. Built as Debian builds it: XN_EXPORTS, hidden
# symbols but the exports, the same soname; XnUSB and the rest are not needed.
include(${CMAKE_CURRENT_LIST_DIR}/openni_source.cmake)

# the named events of x86 Linux are System V ones (XnLinuxSysVNamedEvent)
set(OPENNI_LINUX_SOURCES CriticalSections Events PosixEvents SysVNamedEvents Mutex Files INI Memory
  Processes Strings Threads Time)
list(TRANSFORM OPENNI_LINUX_SOURCES REPLACE "(.+)" "${OPENNI_SOURCE_DIR}/Source/OpenNI/Linux/Linux\\1.cpp")

add_library(openni_instrumented SHARED ${OPENNI_COMMON_SOURCES} ${OPENNI_LINUX_SOURCES})
set_target_properties(openni_instrumented PROPERTIES OUTPUT_NAME OpenNI SOVERSION 0
  LIBRARY_OUTPUT_DIRECTORY ${PROJECT_BINARY_DIR}/openni)
target_compile_definitions(openni_instrumented PRIVATE XN_EXPORTS)
target_include_directories(openni_instrumented PRIVATE ${OPENNI_PRIVATE_INCLUDE_DIRS})
target_include_directories(openni_instrumented PUBLIC ${OPENNI_SOURCE_DIR}/Include)
# OpenNI's code is built as it comes: its warnings are not the project's
target_compile_options(openni_instrumented PRIVATE -w -fvisibility=hidden)
if(QU_FUZZ)
  # coverage of OpenNI's INI reader and file calls guides the fuzzers too
  target_compile_options(openni_instrumented PRIVATE -fsanitize=fuzzer-no-link)
endif()
# OpenNI's one fault that the project's code cannot avoid, kept from the
# report alone: when no named event exists, which every IsServerBusy meets,
# CreateNamedEventObject deletes an XnLinuxSysVNamedEvent (296 bytes)
# through an XnLinuxNamedEvent pointer (32 bytes), a class without a virtual
# destructor. Unsized deletes in this one file leave AddressSanitizer's
# new-delete-type-mismatch check nothing to compare there, and on for the
# rest of OpenNI and the whole project.
set_source_files_properties(${OPENNI_SOURCE_DIR}/Source/OpenNI/Linux/LinuxEvents.cpp
  TARGET_DIRECTORY openni_instrumented PROPERTIES COMPILE_OPTIONS -fno-sized-deallocation)
target_compile_options(openni_instrumented INTERFACE
  # OpenNI's headers mark the log calls that the library must use as deprecated
  -Wno-deprecated-declarations -Wno-attribute-warning)
target_link_options(openni_instrumented PRIVATE -Wl,--no-undefined)
target_link_libraries(openni_instrumented PRIVATE ${CMAKE_DL_LIBS} pthread rt)
openni_ship_licences(openni_instrumented)

add_library(OpenNI::OpenNI ALIAS openni_instrumented)
