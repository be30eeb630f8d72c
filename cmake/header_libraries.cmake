# The header-only libraries: nlohmann-json and CLI11, from Debian's packages.
# The Windows build can't take their CMake packages, which point at
# /usr/include and with it at the system's C headers; it gets a folder of its
# own that holds only their two header trees.
if(WIN32)
  set(qu_headers ${PROJECT_BINARY_DIR}/header-libraries)
  file(MAKE_DIRECTORY ${qu_headers})
  foreach(tree nlohmann CLI)
    if(NOT EXISTS /usr/include/${tree})
      message(FATAL_ERROR "No /usr/include/${tree}: run scripts/setup.sh")
    endif()
    file(CREATE_LINK /usr/include/${tree} ${qu_headers}/${tree} SYMBOLIC)
  endforeach()
  add_library(nlohmann_json::nlohmann_json INTERFACE IMPORTED GLOBAL)
  set_target_properties(nlohmann_json::nlohmann_json PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${qu_headers})
  add_library(CLI11::CLI11 INTERFACE IMPORTED GLOBAL)
  set_target_properties(CLI11::CLI11 PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${qu_headers})
else()
  find_package(nlohmann_json 3.9 REQUIRED GLOBAL)
  find_package(CLI11 REQUIRED GLOBAL)
endif()
