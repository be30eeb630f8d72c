# The library's layers point one way: a source of a layer may include its
# own layer's headers and those of the layers below it, the public headers
# of include/ and the engine's interface (engine/include, by its bare
# names); never a layer above it, the simulated engine, the host, the tests
# or the benchmarks. Run as a script, it fails and names every include that
# breaks this:
#   cmake -DSOURCE_DIR=<tree> -DLAYERS=log;control;config;flash -P check_layers.cmake
# LAYERS lists the library's folders from the lowest up.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR "usage: cmake -DSOURCE_DIR=<tree> -DLAYERS=<lowest>;...;<highest> -P check_layers.cmake")
endif()

# Headers of the simulated engine and its package kit, by name: the library
# never sees them.
file(GLOB simulator_headers "${SOURCE_DIR}/engine/sim/*.h" "${SOURCE_DIR}/engine/sim/include/*.h"
     "${SOURCE_DIR}/engine/kit/include/*.h")
list(TRANSFORM simulator_headers REPLACE "^.*/" "")
set(outside host tests bench engine)

set(violations "")
list(LENGTH LAYERS layer_count)
math(EXPR last "${layer_count} - 1")
foreach(index RANGE ${last})
  list(GET LAYERS ${index} layer)
  # the layers above this one
  set(above "")
  if(index LESS last)
    math(EXPR next "${index} + 1")
    foreach(upper RANGE ${next} ${last})
      list(GET LAYERS ${upper} name)
      list(APPEND above ${name})
    endforeach()
  endif()
  file(GLOB sources RELATIVE "${SOURCE_DIR}/lib" "${SOURCE_DIR}/lib/${layer}/*.h" "${SOURCE_DIR}/lib/${layer}/*.cpp"
       "${SOURCE_DIR}/lib/${layer}/*.c")
  foreach(source ${sources})
    file(STRINGS "${SOURCE_DIR}/lib/${source}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*\"")
    foreach(line ${lines})
      string(REGEX REPLACE "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\".*$" "\\1" included "${line}")
      string(REGEX MATCH "^[^/]+" first "${included}")
      if(included MATCHES "/" AND first IN_LIST above)
        list(APPEND violations "${source} includes ${included}, of the ${first} layer above ${layer}")
      elseif(included MATCHES "/" AND first IN_LIST outside)
        list(APPEND violations "${source} includes ${included}, which is not part of the library")
      elseif(included IN_LIST simulator_headers)
        list(APPEND violations "${source} includes ${included}, a header of the simulated engine")
      endif()
    endforeach()
  endforeach()
endforeach()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "The library's layers (${LAYERS}, lowest first) include upward:\n  ${text}")
endif()
message(STATUS "The library's layers (${LAYERS}, lowest first) include only downward")
