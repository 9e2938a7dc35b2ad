include(CMakePackageConfigHelpers)

set(QUILLON_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quillon")

# Every header goes below <includedir>/quillon, so nothing of the package sits directly in the
# include folder. The stand-in runtime's headers get a folder of their own inside it, so that
# its openvr.h never shadows a real SDK's.
set(quillon_installed_targets quillon_common quillon_steamvr)
if(QUILLON_BUILD_EMULATOR)
  list(APPEND quillon_installed_targets quillon_driver_emulator)
endif()
if(QUILLON_USE_OPENVR_SIM)
  list(APPEND quillon_installed_targets quillon_openvr_sim)
endif()
foreach(target IN LISTS quillon_installed_targets)
  add_dependencies(quillon_installable ${target})
  get_target_property(include_dir ${target} QUILLON_INSTALL_INCLUDE_DIR)
  install(TARGETS ${target}
    EXPORT quillonTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
    RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
    FILE_SET HEADERS DESTINATION ${include_dir})
endforeach()

if(QUILLON_BUILD_EMULATOR)
  # The emulator's serving layer: a static library it links privately, so its consumers link
  # it too. No header of it is installed.
  install(TARGETS quillon_serving EXPORT quillonTargets ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
  add_dependencies(quillon_installable quillon_serving)
endif()

install(EXPORT quillonTargets
  NAMESPACE quillon::
  DESTINATION ${QUILLON_CONFIG_DIR})

configure_package_config_file(
  "${PROJECT_SOURCE_DIR}/cmake/quillonConfig.cmake.in"
  "${PROJECT_BINARY_DIR}/quillonConfig.cmake"
  INSTALL_DESTINATION ${QUILLON_CONFIG_DIR})
write_basic_package_version_file(
  "${PROJECT_BINARY_DIR}/quillonConfigVersion.cmake"
  COMPATIBILITY SameMinorVersion)

install(FILES
  "${PROJECT_BINARY_DIR}/quillonConfig.cmake"
  "${PROJECT_BINARY_DIR}/quillonConfigVersion.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/QuillonDependencies.cmake"
  "${PROJECT_SOURCE_DIR}/cmake/QuillonOpenVR.cmake"
  DESTINATION ${QUILLON_CONFIG_DIR})

# pkg-config, for consumers that do not use CMake. The libraries are static by default, so the
# dependencies they link privately are public requirements here. cpp-httplib and nlohmann json
# are required by their pkg-config names when they were found that way; a cpp-httplib found as a
# CMake package (vcpkg) has no pkg-config name, and its consumers use find_package(quillon).
set(QUILLON_PC_REQUIRES "")
if(QUILLON_CPPHTTPLIB_FOUND)
  list(APPEND QUILLON_PC_REQUIRES "cpp-httplib >= ${QUILLON_CPPHTTPLIB_VERSION}")
endif()
find_package(PkgConfig QUIET)
if(PKG_CONFIG_FOUND)
  pkg_check_modules(QUILLON_NLOHMANN_PC QUIET nlohmann_json)
  if(QUILLON_NLOHMANN_PC_FOUND)
    list(APPEND QUILLON_PC_REQUIRES "nlohmann_json >= ${QUILLON_NLOHMANN_PC_VERSION}")
  endif()
endif()
list(JOIN QUILLON_PC_REQUIRES ", " QUILLON_PC_REQUIRES)
set(QUILLON_PC_LIBS "-lquillon_steamvr -lquillon_common")
if(QUILLON_USE_OPENVR_SIM)
  string(APPEND QUILLON_PC_LIBS " -lquillon_openvr_sim")
endif()
if(WIN32)
  string(APPEND QUILLON_PC_LIBS " -lws2_32")
endif()
# Relative to the file's own folder, so that the package may be installed under any prefix.
file(RELATIVE_PATH QUILLON_PC_TO_PREFIX "/${CMAKE_INSTALL_LIBDIR}/pkgconfig" "/")
string(REGEX REPLACE "/$" "" QUILLON_PC_TO_PREFIX "${QUILLON_PC_TO_PREFIX}")
configure_file("${PROJECT_SOURCE_DIR}/cmake/quillon.pc.in" "${PROJECT_BINARY_DIR}/quillon.pc"
  @ONLY)
install(FILES "${PROJECT_BINARY_DIR}/quillon.pc" DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)
