# Writes quillonctl's completion scripts: cmake -DPROGRAM=... -DOUTPUT_DIR=... -P this file.
# The scripts do not depend on the environment; a bad QUILLON_PORTS must not break the build.
unset(ENV{QUILLON_HOST})
unset(ENV{QUILLON_PORTS})
foreach(shell bash zsh)
  execute_process(COMMAND "${PROGRAM}" completion ${shell}
    OUTPUT_VARIABLE script
    RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${PROGRAM} completion ${shell} failed: ${status}")
  endif()
  if(shell STREQUAL "bash")
    file(WRITE "${OUTPUT_DIR}/quillonctl" "${script}")
  else()
    file(WRITE "${OUTPUT_DIR}/_quillonctl" "${script}")
  endif()
endforeach()
