# Finds the third-party libraries of the quillon libraries. Used by the build and, installed next
# to the package config, by projects that find_package(quillon).
#
# Defines the target quillon::httplib, whichever way cpp-httplib was found:
#   - a CMake package config (vcpkg, upstream builds): httplib::httplib;
#   - pkg-config `cpp-httplib` (Debian's compiled library, whose compile flags must match it).

find_package(nlohmann_json 3.11 REQUIRED)

if(NOT TARGET quillon::httplib)
  find_package(httplib CONFIG QUIET)
  if(httplib_FOUND)
    add_library(quillon::httplib INTERFACE IMPORTED)
    set_target_properties(quillon::httplib PROPERTIES INTERFACE_LINK_LIBRARIES httplib::httplib)
  else()
    find_package(PkgConfig REQUIRED)
    pkg_check_modules(QUILLON_CPPHTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
    add_library(quillon::httplib INTERFACE IMPORTED)
    set_target_properties(quillon::httplib PROPERTIES
      INTERFACE_LINK_LIBRARIES PkgConfig::QUILLON_CPPHTTPLIB)
  endif()
  if(WIN32)
    # The library's linker pragma for Winsock only works with MSVC.
    set_property(TARGET quillon::httplib APPEND PROPERTY INTERFACE_LINK_LIBRARIES ws2_32)
  endif()
endif()
