# Checks that every C and C++ file of the tree is as .clang-format lays it
# out, under clang-format 14 (another version lays some code out otherwise).
#   cmake -DSOURCE_DIR=<tree> -DCLANG_FORMAT=<clang-format-14> -P check_format.cmake
# The files are those of the project's own folders; build/ and the sources
# that a build fetches (build/*-src) are never among them, nor cmake/'s
# shim for OpenNI's Windows headers, which includes the system's headers in
# the order that OpenNI's own header does. Fails naming each file that
# differs, with the command that formats it.
set(kFolders lib host engine package common include tests bench)
set(kSourcePatterns *.c *.cc *.cpp *.h *.hpp)

if(NOT CLANG_FORMAT)
  message(FATAL_ERROR "clang-format-14 is not installed: scripts/setup.sh installs it")
endif()

set(globs "")
foreach(folder ${kFolders})
  foreach(pattern ${kSourcePatterns})
    list(APPEND globs "${folder}/${pattern}")
  endforeach()
endforeach()
list(TRANSFORM globs PREPEND "${SOURCE_DIR}/")
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}" LIST_DIRECTORIES false ${globs})
list(SORT files)
list(LENGTH files count)
if(count EQUAL 0)
  message(FATAL_ERROR "no C or C++ file in ${SOURCE_DIR}'s folders ${kFolders}")
endif()

execute_process(COMMAND ${CLANG_FORMAT} --dry-run -Werror ${files}
  WORKING_DIRECTORY "${SOURCE_DIR}" RESULT_VARIABLE result ERROR_VARIABLE report OUTPUT_QUIET)
if(result EQUAL 0)
  list(JOIN kFolders ", " folders)
  message("the ${count} C and C++ files of ${folders} are as .clang-format lays them out")
  return()
endif()
# each file that differs, once: "path:line:column: error: code should be
# clang-formatted"
string(REGEX MATCHALL "[^\n]+:[0-9]+:[0-9]+: error: code should be clang-formatted" lines "${report}")
set(differing "")
foreach(line ${lines})
  string(REGEX REPLACE ":[0-9]+:[0-9]+: error: .*" "" file "${line}")
  list(APPEND differing "${file}")
endforeach()
list(REMOVE_DUPLICATES differing)
list(LENGTH differing differing_count)
if(differing_count EQUAL 0)
  # clang-format failed for another reason: its own report says which
  message(FATAL_ERROR "${CLANG_FORMAT} failed (${result}):\n${report}")
endif()
list(JOIN differing "\n  " differing_text)
message(FATAL_ERROR "${differing_count} of the ${count} C and C++ files differ from .clang-format:\n  ${differing_text}\n"
  "format each with: ${CLANG_FORMAT} -i FILE (from the tree's root), and commit the result")
