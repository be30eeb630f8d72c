# Compiling a file of the Windows build in Microsoft's C++ ABI, the ABI of an
# engine built with Visual C++: clang for the msvc target, without the
# system's, Visual C++'s or OpenNI's headers (engine/seam/msabi stands in
# for the two OpenNI headers that the engine's header includes) and without
# anything that needs Visual C++'s runtime, which mingw's libraries lack.
# GNU ld does not take clang's table of safe exception handlers (.sxdata),
# so it is taken out; the handlers still run, as in any DLL without one.
set(QU_MSABI_CXX clang++ CACHE FILEPATH "clang, for the files compiled in Microsoft's C++ ABI")
set(QU_MSABI_FLAGS --target=i686-pc-windows-msvc -std=c++17 -O2 -Wall -Wextra -Werror
  -fno-exceptions -fno-rtti -fno-threadsafe-statics -nostdinc)
find_program(QU_MINGW_OBJCOPY ${QU_MINGW_TRIPLET}-objcopy REQUIRED)

# qu_msabi_object(<output> SOURCE <file> [INCLUDES dirs...] [DEFINES defs...]):
# <output> is set to the object's path, which a target takes as a source.
function(qu_msabi_object output)
  cmake_parse_arguments(ARG "" "SOURCE" "INCLUDES;DEFINES" ${ARGN})
  get_filename_component(name "${ARG_SOURCE}" NAME_WE)
  set(object ${CMAKE_CURRENT_BINARY_DIR}/${name}.msabi.obj)
  set(includes -I${PROJECT_SOURCE_DIR}/engine/seam/msabi)
  foreach(dir ${ARG_INCLUDES})
    list(APPEND includes -I${dir})
  endforeach()
  list(TRANSFORM ARG_DEFINES PREPEND -D)
  add_custom_command(OUTPUT ${object}
    COMMAND ${QU_MSABI_CXX} ${QU_MSABI_FLAGS} ${includes} ${ARG_DEFINES} -c ${ARG_SOURCE} -o ${object}
    COMMAND ${QU_MINGW_OBJCOPY} --remove-section=.sxdata ${object}
    DEPENDS ${ARG_SOURCE} ${PROJECT_SOURCE_DIR}/engine/include/device_engine.h
      ${PROJECT_SOURCE_DIR}/engine/seam/engine_seam.h ${PROJECT_SOURCE_DIR}/engine/sim/sim_core.h
      ${PROJECT_SOURCE_DIR}/engine/seam/msabi/openni_win32_types.h
      ${PROJECT_SOURCE_DIR}/engine/seam/platform/windows/engine_call.h
    COMMENT "Compiling ${name} in Microsoft's C++ ABI"
    VERBATIM)
  set_source_files_properties(${object} PROPERTIES EXTERNAL_OBJECT TRUE GENERATED TRUE)
  set(${output} ${object} PARENT_SCOPE)
endfunction()
