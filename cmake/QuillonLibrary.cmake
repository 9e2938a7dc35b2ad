# quillon_add_library(<component> SOURCES ... HEADERS ... [PRIVATE_HEADERS ...]
#                     [BASE_DIR <dir>] [INSTALL_INCLUDE_SUBDIR <subdir>])
# Makes the library quillon_<component> with the alias quillon::<component> (exported under
# that name), C++20 and the project's warnings.
#
# HEADERS are the public API: a file set rooted at BASE_DIR (the repository root by default, so
# that code includes "common/logger.h"), installed under <includedir>/quillon, or a folder
# INSTALL_INCLUDE_SUBDIR inside it, which installed consumers get as their include directory.
# PRIVATE_HEADERS belong to the sources only and are never installed.
function(quillon_add_library component)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "BASE_DIR;INSTALL_INCLUDE_SUBDIR"
    "SOURCES;HEADERS;PRIVATE_HEADERS")
  if(NOT ARG_BASE_DIR)
    set(ARG_BASE_DIR ${PROJECT_SOURCE_DIR})
  endif()
  set(target quillon_${component})
  add_library(${target} ${ARG_SOURCES} ${ARG_PRIVATE_HEADERS})
  add_library(quillon::${component} ALIAS ${target})
  set_target_properties(${target} PROPERTIES EXPORT_NAME ${component})
  target_sources(${target} PUBLIC
    FILE_SET HEADERS BASE_DIRS ${ARG_BASE_DIR} FILES ${ARG_HEADERS})
  set(install_dir ${CMAKE_INSTALL_INCLUDEDIR}/quillon)
  if(ARG_INSTALL_INCLUDE_SUBDIR)
    string(APPEND install_dir /${ARG_INSTALL_INCLUDE_SUBDIR})
  endif()
  set_target_properties(${target} PROPERTIES QUILLON_INSTALL_INCLUDE_DIR ${install_dir})
  target_include_directories(${target} PUBLIC $<INSTALL_INTERFACE:${install_dir}>)
  target_compile_features(${target} PUBLIC cxx_std_20)
  target_link_libraries(${target} PRIVATE $<BUILD_INTERFACE:quillon_warnings>)
endfunction()
