# The layers of a component point one way: a source of a layer may include
# its own layer's headers and those of the layers below it, never a layer
# above it. Run as a script, it fails and names every include that breaks
# its component's rule:
#   cmake -DSOURCE_DIR=<tree> [-DROOT=lib|host|engine] -DLAYERS=<lowest>;...;<highest> -P check_layers.cmake
# LAYERS lists the component's folders from the lowest up; ROOT names the
# component, the library (lib, the default), the host or the engine.
#
# The library (lib/): a layer may also include the public headers of
# include/, the engine's interface (engine/include, by its bare names) and
# the package's format (package_format.h); never the simulated engine, the
# package kit, the package's signed list (package/*.h, which links
# libcrypto), the host, the tests or the benchmarks.
#
# The engine (engine/): its folders include each other by bare names, so a
# folder's headers are those in it and in its include/; a folder never
# includes a header of a folder above it (the kit builds on the simulator,
# never the reverse), nor anything of the library, the host, the tests or the
# benchmarks.
#
# The host (host/): a source of a folder may also include the root's shared
# headers (kSharedHostHeaders below); the command table (commands.h) is
# included only by the root's own sources and by commands/; a header of the
# root includes no folder's header; and nothing of the host includes the
# simulated engine's insides (engine/sim/*.h; its control header and the
# package kit are the host's to use), the library's layers, the tests or the
# benchmarks.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR
    "usage: cmake -DSOURCE_DIR=<tree> [-DROOT=lib|host] -DLAYERS=<lowest>;...;<highest> -P check_layers.cmake")
endif()
if(NOT ROOT)
  set(ROOT lib)
endif()
if(NOT ROOT STREQUAL "lib" AND NOT ROOT STREQUAL "host" AND NOT ROOT STREQUAL "engine")
  message(FATAL_ERROR "ROOT is lib, host or engine, not ${ROOT}")
endif()
# a tree given by a wrong path would have nothing to break the rule
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
if(NOT IS_DIRECTORY "${SOURCE_DIR}/${ROOT}")
  message(FATAL_ERROR "${SOURCE_DIR} has no ${ROOT}/ folder")
endif()

# The headers of the host's root that every folder may include.
set(kSharedHostHeaders exit_codes.h command_output.h command_context.h host_text.h)
# The root's command table: for the root's sources and commands/ only.
set(kCommandTable commands.h)

# The bare names of the headers matched by the globs that follow.
function(header_names variable)
  file(GLOB_RECURSE found ${ARGN})
  list(TRANSFORM found REPLACE "^.*/" "")
  set(${variable} ${found} PARENT_SCOPE)
endfunction()

# The layers above the one at index, into variable.
function(layers_above index variable)
  list(LENGTH LAYERS count)
  set(above "")
  math(EXPR next "${index} + 1")
  if(next LESS count)
    math(EXPR last "${count} - 1")
    foreach(upper RANGE ${next} ${last})
      list(GET LAYERS ${upper} name)
      list(APPEND above ${name})
    endforeach()
  endif()
  set(${variable} ${above} PARENT_SCOPE)
endfunction()

# The quoted includes of a file, and with angles too, into the two variables.
function(read_includes path quoted angled)
  file(STRINGS "${path}" lines REGEX "^[ \t]*#[ \t]*include[ \t]*[\"<]")
  set(q "")
  set(a "")
  foreach(line ${lines})
    if(line MATCHES "^[ \t]*#[ \t]*include[ \t]*\"([^\"]+)\"")
      list(APPEND q "${CMAKE_MATCH_1}")
    elseif(line MATCHES "^[ \t]*#[ \t]*include[ \t]*<([^>]+)>")
      list(APPEND a "${CMAKE_MATCH_1}")
    endif()
  endforeach()
  set(${quoted} ${q} PARENT_SCOPE)
  set(${angled} ${a} PARENT_SCOPE)
endfunction()

set(violations "")
list(LENGTH LAYERS layer_count)
math(EXPR last "${layer_count} - 1")

if(ROOT STREQUAL "lib")
  # Headers of the simulated engine and its package kit, by name: the
  # library never sees them.
  file(GLOB simulator_headers "${SOURCE_DIR}/engine/sim/*.h" "${SOURCE_DIR}/engine/sim/include/*.h"
       "${SOURCE_DIR}/engine/kit/include/*.h")
  list(TRANSFORM simulator_headers REPLACE "^.*/" "")
  # (the format, in package/include, is the library's to use)
  file(GLOB signed_list_headers "${SOURCE_DIR}/package/*.h")
  list(TRANSFORM signed_list_headers REPLACE "^.*/" "")
  set(outside host tests bench engine package)
  foreach(index RANGE ${last})
    list(GET LAYERS ${index} layer)
    layers_above(${index} above)
    file(GLOB sources RELATIVE "${SOURCE_DIR}/lib" "${SOURCE_DIR}/lib/${layer}/*.h" "${SOURCE_DIR}/lib/${layer}/*.cpp"
         "${SOURCE_DIR}/lib/${layer}/*.c")
    foreach(source ${sources})
      read_includes("${SOURCE_DIR}/lib/${source}" includes angled)
      foreach(included ${includes})
        string(REGEX MATCH "^[^/]+" first "${included}")
        if(included MATCHES "/" AND first IN_LIST above)
          list(APPEND violations "${source} includes ${included}, of the ${first} layer above ${layer}")
        elseif(included MATCHES "/" AND first IN_LIST outside)
          list(APPEND violations "${source} includes ${included}, which is not part of the library")
        elseif(included IN_LIST simulator_headers)
          list(APPEND violations "${source} includes ${included}, a header of the simulated engine")
        elseif(included IN_LIST signed_list_headers)
          list(APPEND violations "${source} includes ${included}, a header of the package's signed list")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(component "The library's layers")
elseif(ROOT STREQUAL "engine")
  set(engine "${SOURCE_DIR}/engine")
  header_names(foreign_headers "${SOURCE_DIR}/lib/*.h" "${SOURCE_DIR}/host/*.h" "${SOURCE_DIR}/tests/*.h"
               "${SOURCE_DIR}/bench/*.h")
  foreach(index RANGE ${last})
    list(GET LAYERS ${index} layer)
    layers_above(${index} above)
    set(above_headers "")
    foreach(upper ${above})
      header_names(found "${engine}/${upper}/*.h" "${engine}/${upper}/include/*.h")
      foreach(name ${found})
        list(APPEND above_headers ${name})
        set(folder_of_${name} ${upper})
      endforeach()
    endforeach()
    file(GLOB_RECURSE sources RELATIVE "${engine}" "${engine}/${layer}/*.h" "${engine}/${layer}/*.cpp")
    foreach(source ${sources})
      read_includes("${engine}/${source}" includes angled)
      foreach(included ${includes})
        string(REGEX REPLACE "^.*/" "" name "${included}")
        string(REGEX MATCH "^[^/]+" first "${included}")
        if(name IN_LIST above_headers)
          list(APPEND violations "${source} includes ${included}, of the ${folder_of_${name}} folder above ${layer}")
        elseif(included MATCHES "/" AND first IN_LIST above)
          list(APPEND violations "${source} includes ${included}, of the ${first} folder above ${layer}")
        elseif(name IN_LIST foreign_headers)
          list(APPEND violations "${source} includes ${included}, which is not part of the engine")
        endif()
      endforeach()
    endforeach()
  endforeach()
  set(component "The engine's folders")
else()
  set(host "${SOURCE_DIR}/host")
  # What the host never sees, by bare name: the simulated engine's insides
  # (its control header and the package kit are the host's to use), the
  # library's layers, the tests and the benchmarks.
  header_names(simulator_headers "${SOURCE_DIR}/engine/sim/*.h")
  list(REMOVE_ITEM simulator_headers sim_control.h package_kit.h)
  header_names(foreign_headers "${SOURCE_DIR}/lib/*.h" "${SOURCE_DIR}/tests/*.h" "${SOURCE_DIR}/bench/*.h")
  # The root's headers that the folders do not share.
  file(GLOB root_headers RELATIVE "${host}" "${host}/*.h")
  set(private_root_headers ${root_headers})
  if(private_root_headers)
    list(REMOVE_ITEM private_root_headers ${kSharedHostHeaders} ${kCommandTable})
  endif()

  # What any source of the host must not include, whatever its place: into
  # the list violations of the caller.
  macro(check_outside source included)
    string(REGEX MATCH "^[^/]+" first "${included}")
    string(REGEX REPLACE "^.*/" "" name "${included}")
    if(NOT angle AND included MATCHES "/" AND first IN_LIST LAYERS)
      # a header of the host's own folders, by its folder
    elseif(NOT angle AND first STREQUAL "common")
      # the facts that the library, the engine and the host share (common/)
    elseif(NOT angle AND first STREQUAL "package")
      # the package's signed list (package/), a component below the host
    elseif(name IN_LIST simulator_headers)
      list(APPEND violations "${source} includes ${included}, a header of the simulated engine's insides")
    elseif(name IN_LIST foreign_headers OR (NOT angle AND included MATCHES "/"))
      list(APPEND violations "${source} includes ${included}, which is not part of the host")
    endif()
  endmacro()

  foreach(index RANGE ${last})
    list(GET LAYERS ${index} layer)
    layers_above(${index} above)
    file(GLOB_RECURSE sources RELATIVE "${host}" "${host}/${layer}/*.h" "${host}/${layer}/*.cpp")
    foreach(source ${sources})
      read_includes("${host}/${source}" includes angled)
      foreach(included ${includes})
        set(angle OFF)
        string(REGEX MATCH "^[^/]+" first "${included}")
        if(included MATCHES "/" AND first IN_LIST above)
          list(APPEND violations "${source} includes ${included}, of the ${first} folder above ${layer}")
        elseif(included STREQUAL kCommandTable AND NOT layer STREQUAL "commands")
          list(APPEND violations
            "${source} includes ${included}, the command table, which only the root's sources and commands/ include")
        elseif(included IN_LIST private_root_headers)
          list(APPEND violations "${source} includes ${included}, a header of the root that the folders do not share")
        else()
          check_outside("${source}" "${included}")
        endif()
      endforeach()
      foreach(included ${angled})
        set(angle ON)
        check_outside("${source}" "${included}")
      endforeach()
    endforeach()
  endforeach()

  # The root: its headers include no folder's header, and none of them the
  # command table but its own sources.
  file(GLOB root_sources RELATIVE "${host}" "${host}/*.h" "${host}/*.cpp")
  foreach(source ${root_sources})
    read_includes("${host}/${source}" includes angled)
    foreach(included ${includes})
      set(angle OFF)
      string(REGEX MATCH "^[^/]+" first "${included}")
      if(source MATCHES "\\.h$" AND included MATCHES "/" AND first IN_LIST LAYERS)
        list(APPEND violations "${source} includes ${included}, of the ${first} folder: a header of the root includes none")
      elseif(source MATCHES "\\.h$" AND included STREQUAL kCommandTable)
        list(APPEND violations
          "${source} includes ${included}, the command table, which only the root's sources and commands/ include")
      else()
        check_outside("${source}" "${included}")
      endif()
    endforeach()
    foreach(included ${angled})
      set(angle ON)
      check_outside("${source}" "${included}")
    endforeach()
  endforeach()
  set(component "The host's folders")
endif()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "${component} (${LAYERS}, lowest first) include upward:\n  ${text}")
endif()
message(STATUS "${component} (${LAYERS}, lowest first) include only downward")
