# Chooses what the VR input layer is built against:
#   SDK  - the OpenVR SDK (its openvr.h and the openvr_api library), e.g. from vcpkg or a
#          folder named by OPENVR_ROOT;
#   SIM  - the project's own scriptable stand-in in openvr_sim/, for machines without the SDK;
#   AUTO - the SDK when it is found, the stand-in otherwise.
# Defines quillon::openvr_api when the SDK is used and sets QUILLON_USE_OPENVR_SIM.

set(QUILLON_OPENVR "AUTO" CACHE STRING "OpenVR backend: AUTO, SDK or SIM")
set_property(CACHE QUILLON_OPENVR PROPERTY STRINGS AUTO SDK SIM)
set(OPENVR_ROOT "$ENV{OPENVR_ROOT}" CACHE PATH "Root of an OpenVR SDK checkout or install")

set(QUILLON_USE_OPENVR_SIM ON)
if(NOT QUILLON_OPENVR STREQUAL "SIM")
  find_path(QUILLON_OPENVR_INCLUDE_DIR openvr.h
    HINTS "${OPENVR_ROOT}"
    PATH_SUFFIXES headers include include/openvr openvr)
  if(CMAKE_SIZEOF_VOID_P EQUAL 8)
    set(_quillon_openvr_arch win64 linux64 osx64)
  else()
    set(_quillon_openvr_arch win32 linux32 osx32)
  endif()
  list(TRANSFORM _quillon_openvr_arch PREPEND "lib/" OUTPUT_VARIABLE _quillon_openvr_suffixes)
  find_library(QUILLON_OPENVR_LIBRARY openvr_api
    HINTS "${OPENVR_ROOT}"
    PATH_SUFFIXES lib ${_quillon_openvr_suffixes})
  if(QUILLON_OPENVR_INCLUDE_DIR AND QUILLON_OPENVR_LIBRARY)
    set(QUILLON_USE_OPENVR_SIM OFF)
    if(NOT TARGET quillon::openvr_api)
      add_library(quillon::openvr_api UNKNOWN IMPORTED)
      set_target_properties(quillon::openvr_api PROPERTIES
        IMPORTED_LOCATION "${QUILLON_OPENVR_LIBRARY}"
        INTERFACE_INCLUDE_DIRECTORIES "${QUILLON_OPENVR_INCLUDE_DIR}")
    endif()
    if(WIN32)
      # The loader is a DLL the programs load at start: every program of the build gets a copy
      # beside it (the SDK ships it in bin/, next to its lib/).
      find_file(QUILLON_OPENVR_DLL openvr_api.dll
        HINTS "${OPENVR_ROOT}" "${QUILLON_OPENVR_INCLUDE_DIR}/.."
        PATH_SUFFIXES bin/win64 bin
        NO_CMAKE_FIND_ROOT_PATH)
      if(QUILLON_OPENVR_DLL)
        cmake_language(DEFER DIRECTORY ${CMAKE_SOURCE_DIR} CALL _quillon_openvr_copy_dll
          ${CMAKE_SOURCE_DIR})
      else()
        message(WARNING "quillon: openvr_api.dll not found beside the SDK; the programs will "
                        "need it on their path")
      endif()
    endif()
  elseif(QUILLON_OPENVR STREQUAL "SDK")
    message(FATAL_ERROR "QUILLON_OPENVR=SDK, but no OpenVR SDK was found; set OPENVR_ROOT")
  endif()
endif()

if(NOT QUILLON_OPENVR_STATUS_SHOWN)
  if(QUILLON_USE_OPENVR_SIM)
    message(STATUS "quillon: OpenVR backend: stand-in runtime (openvr_sim); "
                   "set OPENVR_ROOT or -DQUILLON_OPENVR=SDK to use the real SDK")
  else()
    message(STATUS "quillon: OpenVR backend: SDK (${QUILLON_OPENVR_LIBRARY})")
  endif()
  set(QUILLON_OPENVR_STATUS_SHOWN ON)
endif()

# Adds, to every executable under `dir`, a copy of openvr_api.dll beside it after it is built.
function(_quillon_openvr_copy_dll dir)
  get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
  foreach(target IN LISTS targets)
    get_target_property(type ${target} TYPE)
    if(type STREQUAL "EXECUTABLE")
      add_custom_command(TARGET ${target} POST_BUILD
        COMMAND ${CMAKE_COMMAND} -E copy_if_different "${QUILLON_OPENVR_DLL}"
                "$<TARGET_FILE_DIR:${target}>"
        VERBATIM)
    endif()
  endforeach()
  get_property(subdirs DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
  foreach(subdir IN LISTS subdirs)
    _quillon_openvr_copy_dll(${subdir})
  endforeach()
endfunction()
