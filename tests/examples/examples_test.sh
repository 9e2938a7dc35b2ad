#!/usr/bin/env bash
# The application examples as processes against the emulator: each shows the level live, then
# marks it stale (never live) once the level reads fail.
#   examples_test.sh readme_example|frame_loop PROGRAM EMULATOR
# readme_example also writes the sensitivity and reads it back; frame_loop ends with its
# "worst frame N ms" line.
set -euo pipefail
name=$1
program=$2
emulator=$3
work=$(mktemp -d)
emulator_pid=
program_pid=
trap 'kill "$program_pid" "$emulator_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  tr '\r' '\n' <"$work/out" | tail -n 20 >&2 || true
  exit 1
}

mkfifo "$work/emulator.out"
"$emulator" --port 0 -q --control >"$work/emulator.out" &
emulator_pid=$!
exec 3<"$work/emulator.out"
read -r -t 10 first <&3 || fail "no emulator"
port=${first##*:}
: >"$work/out"

# Waits for a line (frame_loop redraws one line after a carriage return) matching $1, however
# long a busy machine takes (60 s at most).
await() {
  for _ in $(seq 1 1200); do
    tr '\r' '\n' <"$work/out" | grep -qE -e "$1" && return 0
    kill -0 "$program_pid" 2>/dev/null || fail "$name ended early"
    sleep 0.05
  done
  fail "no line matching [$1]"
}

dbfs='-?[0-9]+\.[0-9] dBFS'
# Ten minutes of frames at most: the test ends the program once it has seen what it looks for.
case $name in
  readme_example)
    "$program" --ports "$port-$port" --frames 36000 --sensitivity 0.55 >"$work/out" 2>/dev/null &
    program_pid=$!
    await "^sensitivity now 0\.55\$"
    await "^connected on $port \| $dbfs \| listening\$"
    ;;
  frame_loop)
    "$program" --ports "$port-$port" --seconds 600 >"$work/out" 2>/dev/null &
    program_pid=$!
    await "^connected +$port +listening +$dbfs +sensitivity [0-9]\.[0-9]{2} *\$"
    ;;
esac

curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"fault": "GET /telemetry/level=503"}' \
  "http://127.0.0.1:$port/_emulator/faults" >/dev/null || fail "cannot set the fault"
await "$dbfs \(stale [0-9]+\.[0-9] s[:)]"
echo "$name: $(tr '\r' '\n' <"$work/out" | grep -m1 'stale')"

kill "$program_pid"
wait "$program_pid" 2>/dev/null || true
program_pid=
# A short run ends by itself, cleanly; frame_loop with its worst frame last.
case $name in
  readme_example)
    "$program" --ports "$port-$port" --frames 12 >"$work/out" 2>/dev/null || fail "exit $?"
    ;;
  frame_loop)
    "$program" --ports "$port-$port" --seconds 0.2 >"$work/out" 2>/dev/null || fail "exit $?"
    last=$(tail -n 1 "$work/out")
    [[ $last =~ ^worst\ frame\ [0-9]+\.[0-9]{2}\ ms$ ]] || fail "last line [$last]"
    ;;
esac
