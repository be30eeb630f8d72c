# The engine's member names are one set in the four places that hold them:
# the engine adapter's imports, XnEECore.def, the import table of
# quarvel_upgrade.dll from XnEECore.dll, and the exports of the simulated
# XnEECore.dll (beside its sim:: control calls, in GCC's names). And each
# name reads back under llvm-undname as the member that the engine's header
# declares (engine_declarations.txt), one name for each member.
#   cmake -DSOURCE_DIR=... -DNM=... -DOBJDUMP=... -DUNDNAME=... -DOBJECT=...
#         -DDEF=... -DLIBRARY=... -DENGINE=... -P engine_names_test.cmake
cmake_minimum_required(VERSION 3.25)
include(${SOURCE_DIR}/cmake/engine_names.cmake)

qu_object_imports(${NM} ${OBJECT} adapter)
qu_def_names(${DEF} defined)
qu_dll_names(${OBJDUMP} ${LIBRARY} XnEECore.dll imported)
qu_dll_names(${OBJDUMP} ${ENGINE} "" exported)
set(controls ${exported})
list(FILTER controls INCLUDE REGEX "^_ZN3sim")
list(FILTER exported EXCLUDE REGEX "^_ZN3sim")

list(LENGTH defined count)
if(NOT count EQUAL 13)
  message(FATAL_ERROR "${DEF} holds ${count} names, not the engine's 13 members")
endif()
if(NOT controls)
  message(FATAL_ERROR "${ENGINE} exports no sim:: control call in GCC's names")
endif()
qu_same_names("the adapter's imports" "${adapter}" "${DEF}" "${defined}")
qu_same_names("${DEF}" "${defined}" "the library's imports from XnEECore.dll" "${imported}")
qu_same_names("${DEF}" "${defined}" "the exports of ${ENGINE}" "${exported}")

set(declared "")
file(STRINGS ${SOURCE_DIR}/tests/windows/engine_declarations.txt lines)
foreach(line ${lines})
  if(NOT line MATCHES "^#")
    list(APPEND declared "${line}")
  endif()
endforeach()
set(read_back "")
foreach(name ${defined})
  execute_process(COMMAND ${UNDNAME} "${name}" OUTPUT_VARIABLE text RESULT_VARIABLE failed)
  string(REGEX REPLACE "^[^\n]*\n([^\n]*).*$" "\\1" declaration "${text}")
  if(failed OR declaration STREQUAL "")
    message(FATAL_ERROR "llvm-undname cannot read ${name}")
  endif()
  list(APPEND read_back "${declaration}")
endforeach()
list(SORT declared)
list(SORT read_back)
qu_same_names("the names read back by llvm-undname" "${read_back}" "the header's declarations" "${declared}")
message(STATUS "The engine's ${count} names agree in the adapter, the .def, the library and the simulated engine")
