# The layers of a component point one way: a source of a layer may include
# its own layer's headers and those of the layers below it, never a layer
# above it; no include climbs out of its folder by ".." or names an
# absolute path, and no files of the component include each other in a
# circle. Run as a script, it fails and names every include that breaks its
# component's rule, and a circle through each knot of files that include
# each other:
#   cmake -DSOURCE_DIR=<tree> [-DROOT=lib|host|engine] -DLAYERS=<lowest>;...;<highest>
#         [-DSHARED=<header>;...] -P check_layers.cmake
# LAYERS lists the component's folders from the lowest up (a folder's own
# folders, such as the platform's one per system, belong to its layer); ROOT
# names the component, the library (lib, the default), the host or the
# engine; SHARED, for the host, the root's headers that its folders share
# (QU_HOST_SHARED_HEADERS in host/CMakeLists.txt, where the build lets the
# folders see them).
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
# headers (SHARED); the command table (commands.h) is
# included only by the root's own sources and by commands/; a header of the
# root includes no folder's header; and nothing of the host includes the
# simulated engine's insides (engine/sim/*.h; its control header and the
# package kit are the host's to use), the library's layers, the tests or the
# benchmarks.
cmake_minimum_required(VERSION 3.25)

if(NOT SOURCE_DIR OR NOT LAYERS)
  message(FATAL_ERROR
    "usage: cmake -DSOURCE_DIR=<tree> [-DROOT=lib|host|engine] -DLAYERS=<lowest>;...;<highest> [-DSHARED=<header>;...] -P check_layers.cmake")
endif()
if(NOT ROOT)
  set(ROOT lib)
endif()
if(NOT ROOT STREQUAL "lib" AND NOT ROOT STREQUAL "host" AND NOT ROOT STREQUAL "engine")
  message(FATAL_ERROR "ROOT is lib, host or engine, not ${ROOT}")
endif()
if(ROOT STREQUAL "host" AND NOT SHARED)
  message(FATAL_ERROR "the host's rule needs -DSHARED=<header>;..., the root's headers that its folders share")
endif()
# a tree given by a wrong path would have nothing to break the rule
get_filename_component(SOURCE_DIR "${SOURCE_DIR}" ABSOLUTE)
if(NOT IS_DIRECTORY "${SOURCE_DIR}/${ROOT}")
  message(FATAL_ERROR "${SOURCE_DIR} has no ${ROOT}/ folder")
endif()

# The root's command table: for the root's sources and commands/ only.
set(kCommandTable commands.h)

# An include that climbs by "..": beside its source's own folder a compiler
# looks first, so such an include would reach what no target lets it see.
set(kClimbing "(^|/)\\.\\.(/|$)")
# An include by an absolute path, which no include path governs.
set(kAbsolute "^(/|[A-Za-z]:)")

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
  file(GLOB_RECURSE simulator_headers "${SOURCE_DIR}/engine/sim/*.h" "${SOURCE_DIR}/engine/kit/include/*.h")
  list(TRANSFORM simulator_headers REPLACE "^.*/" "")
  # (the format, in package/include, is the library's to use)
  file(GLOB signed_list_headers "${SOURCE_DIR}/package/*.h")
  list(TRANSFORM signed_list_headers REPLACE "^.*/" "")
  set(outside host tests bench engine package)
  foreach(index RANGE ${last})
    list(GET LAYERS ${index} layer)
    layers_above(${index} above)
    file(GLOB_RECURSE sources RELATIVE "${SOURCE_DIR}/lib" "${SOURCE_DIR}/lib/${layer}/*.h" "${SOURCE_DIR}/lib/${layer}/*.cpp"
         "${SOURCE_DIR}/lib/${layer}/*.c")
    foreach(source ${sources})
      read_includes("${SOURCE_DIR}/lib/${source}" includes angled)
      foreach(included ${includes})
        string(REGEX MATCH "^[^/]+" first "${included}")
        if(included MATCHES "${kClimbing}")
          list(APPEND violations "${source} includes ${included}, which climbs out of its folder by \"..\"")
        elseif(included MATCHES "${kAbsolute}")
          list(APPEND violations "${source} includes ${included}, by an absolute path")
        elseif(included MATCHES "/" AND first IN_LIST above)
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
    list(REMOVE_ITEM private_root_headers ${SHARED} ${kCommandTable})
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
        if(included MATCHES "${kClimbing}")
          list(APPEND violations "${source} includes ${included}, which climbs out of its folder by \"..\"")
        elseif(included MATCHES "${kAbsolute}")
          list(APPEND violations "${source} includes ${included}, by an absolute path")
        elseif(included MATCHES "/" AND first IN_LIST above)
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
      if(included MATCHES "${kClimbing}")
        list(APPEND violations "${source} includes ${included}, which climbs out of its folder by \"..\"")
      elseif(included MATCHES "${kAbsolute}")
        list(APPEND violations "${source} includes ${included}, by an absolute path")
      elseif(source MATCHES "\\.h$" AND included MATCHES "/" AND first IN_LIST LAYERS)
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

# Circles: the component's files and the includes between them, each include
# found where a compiler finds it: beside the including file, from the
# component's folder (lib/, host/ or engine/), or in an include/ folder of
# the component or of one of its layers; in the engine, whose folders include
# by bare names, in any of its folders too. The files that include none of the others are taken off, again and
# again; whatever is left includes a file that is left, so a walk from it
# along such includes comes back round.
file(GLOB_RECURSE files RELATIVE "${SOURCE_DIR}/${ROOT}" "${SOURCE_DIR}/${ROOT}/*.h" "${SOURCE_DIR}/${ROOT}/*.cpp"
     "${SOURCE_DIR}/${ROOT}/*.c")
foreach(file ${files})
  list(FIND files "${file}" id)
  get_filename_component(folder "${file}" DIRECTORY)
  read_includes("${SOURCE_DIR}/${ROOT}/${file}" includes angled)
  set(edges_${id} "")
  foreach(included ${includes})
    set(places "${included}" "include/${included}")
    foreach(layer ${LAYERS})
      list(APPEND places "${layer}/include/${included}")
      if(ROOT STREQUAL "engine")
        # an engine folder's own sources see it whole
        list(APPEND places "${layer}/${included}")
      endif()
    endforeach()
    if(folder)
      list(PREPEND places "${folder}/${included}")
    endif()
    foreach(place ${places})
      if(EXISTS "${SOURCE_DIR}/${ROOT}/${place}")
        cmake_path(NORMAL_PATH place OUTPUT_VARIABLE target)
        if(target IN_LIST files)
          list(APPEND edges_${id} "${target}")
        endif()
        break()
      endif()
    endforeach()
  endforeach()
endforeach()

# The files of remaining that include another of remaining, into remaining.
macro(prune_to_circles)
  set(pruning ON)
  while(pruning)
    set(pruning OFF)
    set(kept "")
    foreach(file ${remaining})
      list(FIND files "${file}" id)
      set(live OFF)
      foreach(target ${edges_${id}})
        if(target IN_LIST remaining)
          set(live ON)
          break()
        endif()
      endforeach()
      if(live)
        list(APPEND kept "${file}")
      else()
        set(pruning ON)
      endif()
    endforeach()
    set(remaining ${kept})
  endwhile()
endmacro()

set(remaining ${files})
prune_to_circles()
while(remaining)
  # walk from the first file left until a file comes round again
  list(GET remaining 0 file)
  set(walk "")
  while(NOT file IN_LIST walk)
    list(APPEND walk "${file}")
    list(FIND files "${file}" id)
    foreach(target ${edges_${id}})
      if(target IN_LIST remaining)
        set(file "${target}")
        break()
      endif()
    endforeach()
  endwhile()
  list(FIND walk "${file}" start)
  list(SUBLIST walk ${start} -1 circle)
  # told from its first file by name, wherever the walk came in
  set(names ${circle})
  list(SORT names)
  list(GET names 0 first)
  list(FIND circle "${first}" start)
  list(SUBLIST circle ${start} -1 shown)
  list(SUBLIST circle 0 ${start} before)
  list(APPEND shown ${before} "${first}")
  list(JOIN shown " -> " text)
  list(APPEND violations "${text} include each other in a circle")
  list(REMOVE_ITEM remaining ${circle})
  prune_to_circles()
endwhile()

if(violations)
  list(JOIN violations "\n  " text)
  message(FATAL_ERROR "${component} (${LAYERS}, lowest first) break the rule of the layers:\n  ${text}")
endif()
message(STATUS "${component} (${LAYERS}, lowest first) include only downward, and in no circle")
