include(CMakePackageConfigHelpers)

set(QUILLON_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quillon")

set(_quillon_install_targets quillon_common quillon_steamvr)
if(QUILLON_USE_OPENVR_SIM)
  list(APPEND _quillon_install_targets quillon_openvr_sim)
endif()

install(TARGETS ${_quillon_install_targets}
  EXPORT quillonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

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
