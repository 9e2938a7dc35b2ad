#!/usr/bin/env bash
# quillonctl's live views with the standard output not a terminal: plain lines, no escape
# sequences; ended by their duration, by the end of the training, and by SIGINT.
#   live_views_test.sh QUILLONCTL EMULATOR
set -euo pipefail
quillonctl=$1
emulator=$2
work=$(mktemp -d)
emulator_pid=
trap 'kill "$emulator_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkfifo "$work/emulator.out"
"$emulator" --port 0 -q --training-rate 40 >"$work/emulator.out" &
emulator_pid=$!
exec 3<"$work/emulator.out"
read -r -t 10 first <&3 || fail "no emulator"
port=${first##*:}
ctl() { "$quillonctl" --ports "$port-$port" "$@"; }

# The level meter for a bounded time: one plain line per visible cycle (every 200 ms).
ctl level --watch --duration 1.1 >"$work/level" || fail "level --watch exit $?"
lines=$(wc -l <"$work/level")
[ "$lines" -ge 3 ] && [ "$lines" -le 7 ] || fail "level --watch printed $lines lines"
grep -qvE '^rms [0-9]\.[0-9]{4} +-?[0-9]+\.[0-9] dBFS$' "$work/level" &&
  fail "level --watch line: $(grep -vE '^rms ' "$work/level" | head -n 1)"
grep -q $'\x1b' "$work/level" && fail "escape sequences without a terminal"

# The training's progress until it leaves collecting (100 samples at 40 a second).
ctl train start >/dev/null || fail "train start"
ctl train progress --watch --duration 20 >"$work/progress" || fail "train progress --watch"
grep -qE '^[0-9]+ / 100 samples, collecting$' "$work/progress" || fail "no progress line"
grep -qE '^100 / 100 samples, ready$' "$work/progress" || fail "no final line"
grep -qE '^spectral size +100$' "$work/progress" || fail "no preview"
grep -q $'\x1b' "$work/progress" && fail "escape sequences without a terminal"

# Ctrl+C ends a view cleanly (started directly, so that the signal reaches it).
"$quillonctl" --ports "$port-$port" level --watch >"$work/interrupted" &
pid=$!
# Interrupted once it has drawn, however long that takes on a busy machine.
for _ in $(seq 1 600); do
  [ -s "$work/interrupted" ] && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.05
done
kill -INT "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "level --watch after SIGINT: exit status $status"
[ -s "$work/interrupted" ] || fail "nothing printed before SIGINT"
echo "live views test passed"
