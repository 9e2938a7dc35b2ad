include(CMakePackageConfigHelpers)

set(QUILLON_CONFIG_DIR "${CMAKE_INSTALL_LIBDIR}/cmake/quillon")

install(TARGETS quillon_common quillon_steamvr
  EXPORT quillonTargets
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
if(QUILLON_USE_OPENVR_SIM)
  # In a folder of its own, so that its openvr.h never shadows a real SDK's.
  install(TARGETS quillon_openvr_sim
    EXPORT quillonTargets
    ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
    FILE_SET HEADERS DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillon_openvr_sim)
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
