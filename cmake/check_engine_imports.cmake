# Run by the Windows build before it makes the engine's import library: the
# names that the engine adapter imports (those that the engine's header
# gives, in Microsoft's ABI) must be the names of the checked-in module
# definition file. A member changed in the header, or a name that the header
# no longer gives, stops the build here.
#   cmake -DNM=<llvm-nm> -DOBJECT=<adapter object> -DDEF=<XnEECore.def> -P check_engine_imports.cmake
cmake_minimum_required(VERSION 3.25)
include(${CMAKE_CURRENT_LIST_DIR}/engine_names.cmake)
qu_object_imports(${NM} ${OBJECT} imported)
qu_def_names(${DEF} defined)
qu_same_names("the adapter's imports (from the engine's header)" "${imported}" "${DEF}" "${defined}")
