# Runs a program and compares its exit status and both output streams with what is expected.
#   PROGRAM          the executable
#   ARGS             optional arguments, as a list ("ignored;arguments" when not given)
#   EMULATOR         optional program that runs it (e.g. wine for a cross build)
#   EXPECT_STATUS    exit status
#   EXPECT_STDOUT    exact standard output ("" for none)
#   EXPECT_STDERR    exact standard error, where @LINE_OF_CHECK@ stands for the source line of
#                    CHECK_TEXT in SOURCE (the failing check)
#   MAX_SECONDS      optional upper bound of the run time
#   STRIP_LOG_TIMES  when set, the "[HH:MM:SS.mmm] " that begins each log line on the standard
#                    error is removed before the comparison
cmake_minimum_required(VERSION 3.25)

if(DEFINED CHECK_TEXT)
  file(READ "${SOURCE}" source_text)
  string(FIND "${source_text}" "CHECK(${CHECK_TEXT})" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "CHECK(${CHECK_TEXT}) not found in ${SOURCE}")
  endif()
  string(SUBSTRING "${source_text}" 0 ${at} before)
  string(REGEX MATCHALL "\n" newlines "${before}")
  list(LENGTH newlines line)
  math(EXPR line "${line} + 1")
  string(REPLACE "@LINE_OF_CHECK@" "${line}" EXPECT_STDERR "${EXPECT_STDERR}")
endif()
string(REPLACE "\\n" "\n" EXPECT_STDOUT "${EXPECT_STDOUT}")
string(REPLACE "\\n" "\n" EXPECT_STDERR "${EXPECT_STDERR}")

string(TIMESTAMP started "%s%f" UTC)
if(NOT DEFINED ARGS)
  set(ARGS ignored arguments)
endif()
execute_process(
  COMMAND ${EMULATOR} "${PROGRAM}" ${ARGS}
  RESULT_VARIABLE status
  OUTPUT_VARIABLE out
  ERROR_VARIABLE err)
string(TIMESTAMP ended "%s%f" UTC)
math(EXPR elapsed_ms "(${ended} - ${started}) / 1000")
message(STATUS "${PROGRAM} ended with ${status} after ${elapsed_ms} ms")

if(STRIP_LOG_TIMES)
  string(REGEX REPLACE "(^|\n)\\[[0-9][0-9]:[0-9][0-9]:[0-9][0-9]\\.[0-9][0-9][0-9]\\] " "\\1"
    err "${err}")
endif()

set(failures "")
if(NOT status STREQUAL EXPECT_STATUS)
  string(APPEND failures "exit status: expected ${EXPECT_STATUS}, got ${status}\n")
endif()
if(NOT out STREQUAL EXPECT_STDOUT)
  string(APPEND failures "stdout: expected [${EXPECT_STDOUT}], got [${out}]\n")
endif()
if(NOT err STREQUAL EXPECT_STDERR)
  string(APPEND failures "stderr: expected [${EXPECT_STDERR}], got [${err}]\n")
endif()
if(DEFINED MAX_SECONDS AND elapsed_ms GREATER "${MAX_SECONDS}000")
  string(APPEND failures "took ${elapsed_ms} ms, more than ${MAX_SECONDS} s\n")
endif()
if(failures)
  message(FATAL_ERROR "${failures}")
endif()
