# Checks that every exit code of the tool's table (host/exit_codes.h) was
# produced by at least one test of the tool in this run of the suite.
# CODES_FILE holds what the tests noted ("ran NAME", "exit CODE NAME");
# CTEST and BUILD_DIR list the tests of the tool (label "tool"). When one of
# them did not run (a run of part of the suite), nothing can be told: the
# check says so and is skipped.

file(READ ${EXIT_CODES_HEADER} header)
# kExitDone = 0,
string(REGEX MATCHALL "k[A-Za-z]+ = [0-9]+" enumerators "${header}")
# {kExitDone, "done and verified ..."},
string(REGEX MATCHALL "{k[A-Za-z]+, \"" rows "${header}")
set(table "")
foreach(row IN LISTS rows)
  string(REGEX REPLACE "{(k[A-Za-z]+), \"" "\\1" name "${row}")
  foreach(enumerator IN LISTS enumerators)
    string(REGEX REPLACE " = .*" "" enumerator_name "${enumerator}")
    if(enumerator_name STREQUAL name)
      string(REGEX REPLACE ".* = " "" code "${enumerator}")
      list(APPEND table "${code}:${name}")
    endif()
  endforeach()
endforeach()
list(LENGTH rows row_count)
list(LENGTH table table_count)
if(row_count EQUAL 0 OR NOT row_count EQUAL table_count)
  message(FATAL_ERROR "cannot read the table of exit codes in ${EXIT_CODES_HEADER}: ${row_count} rows, ${table_count} with a code")
endif()

# listed from a directory of its own that includes the build's tests, so
# that the listing's log does not take the place of the running suite's
# (Testing/Temporary/LastTest.log)
get_filename_component(codes_dir ${CODES_FILE} DIRECTORY)
set(listing_dir ${codes_dir}/tool-exit-codes-listing)
file(MAKE_DIRECTORY ${listing_dir})
file(WRITE ${listing_dir}/CTestTestfile.cmake "subdirs(\"${BUILD_DIR}\")\n")
execute_process(COMMAND ${CTEST} --test-dir ${listing_dir} -N -L "^tool$" OUTPUT_VARIABLE listing RESULT_VARIABLE listed)
if(NOT listed EQUAL 0)
  message(FATAL_ERROR "cannot list the tests of the tool: ctest -N ended with ${listed}")
endif()
string(REGEX MATCHALL "Test +#[0-9]+: [^\n]+" listed_tests "${listing}")

set(ran "")
set(produced "")
if(EXISTS ${CODES_FILE})
  file(STRINGS ${CODES_FILE} lines)
  # read once: a later check of its own (ctest -R of this test alone) must
  # not take an earlier run's codes for its own
  file(REMOVE ${CODES_FILE})
  foreach(line IN LISTS lines)
    if(line MATCHES "^ran (.+)$")
      list(APPEND ran "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^exit (-?[0-9]+) ")
      list(APPEND produced "${CMAKE_MATCH_1}")
    endif()
  endforeach()
endif()

set(missing "")
foreach(test IN LISTS listed_tests)
  # "Test  #87: Suite.Name/Param  # GetParam() = ..." as gtest's own name
  string(REGEX REPLACE "^Test +#[0-9]+: " "" name "${test}")
  string(REGEX REPLACE "  #.*$" "" name "${name}")
  string(STRIP "${name}" name)
  # the gathering's own start and check come with the label's tests, and
  # so do the suite's local users, made and removed within it
  if(name MATCHES "^(ToolExitCodes|LocalUsers)\\.")
    continue()
  endif()
  list(FIND ran "${name}" found)
  if(found EQUAL -1)
    list(APPEND missing "${name}")
  endif()
endforeach()
list(LENGTH listed_tests tool_tests)
list(LENGTH missing missing_count)
if(tool_tests EQUAL 0)
  message(FATAL_ERROR "no test of the tool is listed (label \"tool\")")
endif()
if(missing_count GREATER 0)
  list(GET missing 0 example)
  message("SKIPPED: ${missing_count} of the ${tool_tests} tests of the tool did not run to their end in this run (${example}, ...): the codes they produce are not known; run the whole suite")
  return()
endif()

# UNREACHABLE_CODES: codes (separated by commas) that no test can make the
# tool end with on this system (Ctrl-C, where no signal can be sent to a
# child), with the reason in UNREACHABLE_REASON; they are named, not required
string(REPLACE "," ";" UNREACHABLE_CODES "${UNREACHABLE_CODES}")
set(unproduced "")
set(unreachable "")
foreach(entry IN LISTS table)
  string(REGEX REPLACE ":.*" "" code "${entry}")
  list(FIND produced "${code}" found)
  list(FIND UNREACHABLE_CODES "${code}" excused)
  if(found EQUAL -1 AND excused EQUAL -1)
    list(APPEND unproduced "${entry}")
  elseif(found EQUAL -1)
    list(APPEND unreachable "${entry}")
  endif()
endforeach()
if(unreachable)
  string(REPLACE ";" ", " unreachable "${unreachable}")
  message("not produced on this system, as no test here can: ${unreachable} (${UNREACHABLE_REASON})")
endif()
if(unproduced)
  string(REPLACE ";" ", " unproduced "${unproduced}")
  message(FATAL_ERROR "no test of the tool produced these exit codes of the table: ${unproduced}")
endif()
list(LENGTH produced runs)
message("every exit code of the table (${table_count}) was produced by a test of the tool, in ${runs} runs of ${tool_tests} tests")
