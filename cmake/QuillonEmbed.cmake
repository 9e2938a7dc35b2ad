# quillon_embed_files(<output.cpp> FUNCTION <qualified::name> FILES <url-path>=<file> ...)
# Generates, at build time, a source defining
#     std::span<const quillon::serving::StaticFile> <qualified::name>();
# with the files' bytes inside the program, so that it needs nothing beside it at run time.
# The content type follows the file's extension.
function(quillon_embed_files output)
  cmake_parse_arguments(PARSE_ARGV 1 ARG "" "FUNCTION" "FILES")
  set(sources)
  foreach(entry IN LISTS ARG_FILES)
    string(FIND "${entry}" "=" equals)
    math(EXPR after "${equals} + 1")
    string(SUBSTRING "${entry}" ${after} -1 file)
    list(APPEND sources "${file}")
  endforeach()
  add_custom_command(OUTPUT "${output}"
    COMMAND ${CMAKE_COMMAND} "-DOUTPUT=${output}" "-DFUNCTION=${ARG_FUNCTION}"
      "-DFILES=${ARG_FILES}" -P "${QUILLON_EMBED_SCRIPT}"
    DEPENDS ${sources} "${QUILLON_EMBED_SCRIPT}"
    COMMENT "Embedding ${ARG_FUNCTION}"
    VERBATIM)
endfunction()
set(QUILLON_EMBED_SCRIPT "${CMAKE_CURRENT_LIST_DIR}/QuillonEmbedScript.cmake")
