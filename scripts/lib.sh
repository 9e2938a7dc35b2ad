# shellcheck shell=bash
# Sourced by the scripts: a short line per step, commands whose output matters only when they
# fail, and test stages that all run and are summed up at the end.

# The line that announces a step.
step() {
  echo "== $*"
}

# Runs a command with its output set aside, and shows that output only when the command fails.
quietly() {
  local log status=0
  log=$(mktemp)
  "$@" >"$log" 2>&1 || status=$?
  [ "$status" -eq 0 ] || cat "$log" >&2
  rm -f "$log"
  return "$status"
}

# Compiles through ccache when it is installed (the build works without it), in every build the
# scripts configure: the presets, the cross and fuzz builds, the consumers and the staged Windows
# GoogleTest. Paths under the checkout are hashed relative to it, and the build folder's own path
# is left out of the hash (it only names the debug information's folder), so that a clone in
# another folder hits the same entries. A caller's own settings of these variables are kept.
use_compiler_cache() {
  command -v ccache >/dev/null || return 0
  export CMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER:-ccache}
  export CMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER:-ccache}
  export CCACHE_BASEDIR=${CCACHE_BASEDIR:-$PWD}
  export CCACHE_NOHASHDIR=${CCACHE_NOHASHDIR:-true}
  # Room for all six configurations the CI builds.
  export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-20G}
}

# Configures a preset (warnings are errors) and builds it, or only the given targets, with the
# build tool's own progress in view. The compiler launcher is passed on every configure, not only
# the first, so that a build folder made before ccache was there uses it too.
build_preset() {
  local preset=$1
  shift
  local targets=() launchers=()
  [ $# -eq 0 ] || targets=(--target "$@")
  [ -z "${CMAKE_CXX_COMPILER_LAUNCHER:-}" ] ||
    launchers+=(-DCMAKE_CXX_COMPILER_LAUNCHER="$CMAKE_CXX_COMPILER_LAUNCHER")
  [ -z "${CMAKE_C_COMPILER_LAUNCHER:-}" ] ||
    launchers+=(-DCMAKE_C_COMPILER_LAUNCHER="$CMAKE_C_COMPILER_LAUNCHER")
  step "configure $preset"
  if ! quietly cmake --preset "$preset" -DQUILLON_WARNINGS_AS_ERRORS=ON "${launchers[@]}"; then
    stage_note="configure failed"
    return 1
  fi
  step "build $preset"
  if ! cmake --build --preset "$preset" "${targets[@]}"; then
    stage_note="build failed"
    return 1
  fi
}

# Runs a preset's tests, through an optional wrapper command given before `--`:
#   run_tests PRESET [WRAPPER... --] [CTEST-ARGUMENTS...]
# On failure, stage_note names the tests that failed.
run_tests() {
  local preset=$1
  shift
  local wrapper=()
  if [[ " $* " == *" -- "* ]]; then
    while [ "$1" != "--" ]; do
      wrapper+=("$1")
      shift
    done
    shift
  fi
  local failed_list=build/$preset/Testing/Temporary/LastTestsFailed.log
  rm -f "$failed_list"
  step "test $preset"
  "${wrapper[@]}" ctest --preset "$preset" "$@" && return 0
  if [ -s "$failed_list" ]; then
    stage_note="failed: $(cut -d: -f2- "$failed_list" | paste -sd ' ')"
  else
    stage_note="failed: ctest ended in error"
  fi
  return 1
}

stage_results=()
stage_failures=0

# Runs one stage (a function or command) to its end whatever the others did, and records its
# outcome and wall time: passed, or the stage_note it left (the failing tests' names), or
# "failed".
#   run_stage NAME COMMAND...
# Commands inside a stage do not stop at the first failure on their own (errexit is off in a
# tested command): a stage chains its steps with && or `|| return`.
run_stage() {
  local name=$1 start=$SECONDS
  shift
  stage_note=""
  if "$@"; then
    stage_results+=("$name: passed ($((SECONDS - start)) s)")
  else
    stage_results+=("$name: ${stage_note:-failed} ($((SECONDS - start)) s)")
    stage_failures=$((stage_failures + 1))
  fi
}

# One line per stage; fails when any stage did.
stage_summary() {
  step "summary"
  printf '%s\n' "${stage_results[@]}"
  [ "$stage_failures" -eq 0 ]
}
