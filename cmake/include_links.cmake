# What a target's sources see of the tree. Each layer of the library and
# each folder of the host is a target whose include directory is a folder of
# its own in the build tree, include-links/<target>, holding one link to
# each folder or header of the source tree that the target offers, by its
# own name: lib/log is seen as log/, so "log/upgrade_log.h" is spelled as it
# always was, while lib/flash beside it stays out of sight until a target
# links the flash layer. What a target sees is its own links and those of
# the targets it links; an include of anything else is not found.
#
#   qu_include_links(<target> <PUBLIC|INTERFACE|PRIVATE> <path>...)
#
# PUBLIC and INTERFACE links are what the target offers to what links it
# (include-links/<target>); PRIVATE ones are for its own sources alone
# (include-links/<target>.private). Each kind is given once per target: the
# folder is made anew at each configure, so that a path no longer given is
# no longer seen.
function(qu_include_links target scope)
  if(scope STREQUAL "PRIVATE")
    set(directory ${PROJECT_BINARY_DIR}/include-links/${target}.private)
  elseif(scope STREQUAL "PUBLIC" OR scope STREQUAL "INTERFACE")
    set(directory ${PROJECT_BINARY_DIR}/include-links/${target})
  else()
    message(FATAL_ERROR "qu_include_links(${target} ${scope} ...): the scope is PUBLIC, INTERFACE or PRIVATE")
  endif()
  # the links themselves are removed, never what they lead to
  file(REMOVE_RECURSE ${directory})
  file(MAKE_DIRECTORY ${directory})
  foreach(path ${ARGN})
    if(NOT IS_ABSOLUTE "${path}")
      set(path ${CMAKE_CURRENT_SOURCE_DIR}/${path})
    endif()
    if(NOT EXISTS "${path}")
      message(FATAL_ERROR "qu_include_links(${target} ...): no ${path}")
    endif()
    get_filename_component(name "${path}" NAME)
    file(CREATE_LINK "${path}" "${directory}/${name}" SYMBOLIC)
  endforeach()
  target_include_directories(${target} ${scope} ${directory})
endfunction()
