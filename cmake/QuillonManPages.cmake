# quillon_add_man_page(<program target> <one-line description>)
# Generates <program>.1 from the program's own --help and --version with help2man, at build
# time, and installs it under <mandir>/man1. Without help2man (or in a cross build, which cannot
# run the program) there is no man page, and configuring says so once.
find_program(QUILLON_HELP2MAN help2man)
if(NOT QUILLON_HELP2MAN AND NOT CMAKE_CROSSCOMPILING)
  message(STATUS "help2man not found: no man pages (Debian: apt-get install help2man)")
endif()

function(quillon_add_man_page program description)
  if(NOT QUILLON_HELP2MAN OR CMAKE_CROSSCOMPILING)
    return()
  endif()
  set(page "${CMAKE_CURRENT_BINARY_DIR}/${program}.1")
  add_custom_command(OUTPUT "${page}"
    COMMAND ${CMAKE_COMMAND} -E env --unset=QUILLON_HOST --unset=QUILLON_PORTS
      "${QUILLON_HELP2MAN}" --no-info --no-discard-stderr --section 1
      --name "${description}" --output "${page}" $<TARGET_FILE:${program}>
    DEPENDS ${program}
    COMMENT "Generating the man page of ${program}"
    VERBATIM)
  add_custom_target(${program}_man_page ALL DEPENDS "${page}")
  add_dependencies(quillon_installable ${program}_man_page)
  if(QUILLON_INSTALL)
    install(FILES "${page}" DESTINATION ${CMAKE_INSTALL_MANDIR}/man1 OPTIONAL)
  endif()
endfunction()
