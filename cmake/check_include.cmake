# Compiles a source of one include line as a target's own sources are
# compiled (the build's compiler and flags, the target's definitions, options
# and include directories), and fails unless the outcome is the one asked
# for: REFUSED, the included header not found (any other error is no proof
# that the target can't see it), or COMPILES. Run as a script:
#   cmake -DCOMPILER=<c++> -DFLAGS=<flags> -DINCLUDES=<dir>|... -DDEFINITIONS=<name[=value]>|...
#         -DOPTIONS=<option>|... -DINCLUDE=<header> -DOUTCOME=REFUSED|COMPILES -DPROBE=<file.cpp>
#         -P check_include.cmake
# The lists are joined by "|". INCLUDE is spelled as the include line spells
# it, between quotes, or between angles when it starts with "<". PROBE is
# the source to write, in a folder of its own: a quoted include is looked for
# beside the source first.
cmake_minimum_required(VERSION 3.25)

foreach(variable COMPILER INCLUDE OUTCOME PROBE)
  if(NOT ${variable})
    message(FATAL_ERROR "check_include.cmake needs -D${variable}=")
  endif()
endforeach()
if(NOT OUTCOME STREQUAL "REFUSED" AND NOT OUTCOME STREQUAL "COMPILES")
  message(FATAL_ERROR "OUTCOME is REFUSED or COMPILES, not ${OUTCOME}")
endif()

if(INCLUDE MATCHES "^<(.*)>$")
  set(header "${CMAKE_MATCH_1}")
  set(line "#include ${INCLUDE}")
else()
  set(header "${INCLUDE}")
  set(line "#include \"${INCLUDE}\"")
endif()
file(WRITE "${PROBE}" "${line}\n")

separate_arguments(arguments UNIX_COMMAND "${FLAGS}")
string(REPLACE "|" ";" options "${OPTIONS}")
foreach(option ${options})
  if(option MATCHES "^SHELL:(.*)")
    separate_arguments(words UNIX_COMMAND "${CMAKE_MATCH_1}")
    list(APPEND arguments ${words})
  else()
    list(APPEND arguments "${option}")
  endif()
endforeach()
string(REPLACE "|" ";" definitions "${DEFINITIONS}")
foreach(definition ${definitions})
  list(APPEND arguments "-D${definition}")
endforeach()
string(REPLACE "|" ";" includes "${INCLUDES}")
foreach(directory ${includes})
  list(APPEND arguments "-I${directory}")
endforeach()

execute_process(COMMAND "${COMPILER}" ${arguments} -fsyntax-only "${PROBE}"
  RESULT_VARIABLE result OUTPUT_VARIABLE output ERROR_VARIABLE output)
get_filename_component(probe_name "${PROBE}" NAME)

if(OUTCOME STREQUAL "COMPILES")
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "${line} does not compile where it should:\n${output}")
  endif()
  message(STATUS "${line} compiles")
  return()
endif()

# GCC: "probe.cpp:1:10: fatal error: x.h: No such file or directory";
# clang: "probe.cpp:1:10: fatal error: 'x.h' file not found"
string(FIND "${output}" "${probe_name}:1:" at_probe)
string(FIND "${output}" "${header}: No such file or directory" gcc_missing)
string(FIND "${output}" "'${header}' file not found" clang_missing)
if(result EQUAL 0)
  message(FATAL_ERROR "${line} compiles: the target sees a header that it must not see")
elseif(at_probe EQUAL -1 OR (gcc_missing EQUAL -1 AND clang_missing EQUAL -1))
  message(FATAL_ERROR "${line} fails, but not because its header is out of sight:\n${output}")
endif()
message(STATUS "${line} is refused: ${header} is out of sight")
