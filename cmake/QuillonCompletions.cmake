# Writes quillonctl's completion scripts: cmake -DPROGRAM=... -DOUTPUT_DIR=... -P this file.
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
