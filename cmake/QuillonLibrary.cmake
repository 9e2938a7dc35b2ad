# quillon_add_library(<component> SOURCES ... HEADERS ...
#                     [BASE_DIR <dir>] [INSTALL_INCLUDE_SUBDIR <subdir>])
# Makes the library quillon_<component> with the alias quillon::<component> (exported under
# that name), C++20, the project's warnings, and its public headers as a file set rooted at
# BASE_DIR (the repository root by default, so that code includes "common/logger.h").
function(quillon_add_library component)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BASE_DIR;INSTALL_INCLUDE_SUBDIR" "SOURCES;HEADERS")
  if(NOT ARG_BASE_DIR)
    set(ARG_BASE_DIR ${PROJECT_SOURCE_DIR})
  endif()
  set(target quillon_${component})
  add_library(${target} ${ARG_SOURCES})
  add_library(quillon::${component} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component})
  target_sources(${target} PUBLIC
    FILE_SET HEADERS BASE_DIRS ${ARG_BASE_DIR} FILES ${ARG_HEADERS})
  target_include_directories(${target} PUBLIC
    $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}/${ARG_INSTALL_INCLUDE_SUBDIR}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:quillon_warnings>)
endfunction()
