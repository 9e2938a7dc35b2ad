#!/usr/bin/env bash
# The README's application example against the emulator: it writes the sensitivity and reads
# it back, shows the level live, and marks it stale once the level reads fail.
#   readme_example_test.sh README_EXAMPLE EMULATOR
set -euo pipefail
example=$1
emulator=$2
work=$(mktemp -d)
emulator_pid=
example_pid=
trap 'kill "$example_pid" "$emulator_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  echo "--- output:" >&2
  cat "$work/out" >&2 || true
  exit 1
}

mkfifo "$work/emulator.out"
"$emulator" --port 0 -q --control >"$work/emulator.out" &
emulator_pid=$!
exec 3<"$work/emulator.out"
read -r -t 10 first <&3 || fail "no emulator"
port=${first##*:}

# Ten minutes of frames at most: the test ends it once it has seen what it looks for.
"$example" --ports "$port-$port" --frames 36000 --sensitivity 0.55 >"$work/out" 2>/dev/null &
example_pid=$!
# Waits for a line matching $1, however long a busy machine takes (60 s at most).
await() {
  for _ in $(seq 1 1200); do
    grep -qE "$1" "$work/out" && return 0
    kill -0 "$example_pid" 2>/dev/null || fail "the example ended early"
    sleep 0.05
  done
  fail "no line matching [$1]"
}
await "^sensitivity now 0\.55\$"
await "^connected on $port \| -?[0-9]+\.[0-9] dBFS \| listening\$"

curl -sf -X POST -H 'Content-Type: application/json' \
  -d '{"fault": "GET /telemetry/level=503"}' \
  "http://127.0.0.1:$port/_emulator/faults" >/dev/null || fail "cannot set the fault"
await " \| -?[0-9]+\.[0-9] dBFS \(stale [0-9]+\.[0-9] s(: GET /telemetry/level[^)]*)?\) \| "
echo "readme_example: $(grep -m1 'stale' "$work/out")"
