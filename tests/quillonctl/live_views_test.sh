#!/usr/bin/env bash
# quillonctl's live views as processes. Not a terminal: plain timed lines, no escape sequences;
# ended by their duration, by the end of the training, and by SIGINT. On a terminal (a pty from
# script(1)): lines cut to the terminal's width, and the cursor shown again after SIGHUP and
# SIGQUIT.
#   live_views_test.sh QUILLONCTL EMULATOR
set -euo pipefail
quillonctl=$1
emulator=$2
work=$(mktemp -d)
emulator_pid=
trap 'kill "$emulator_pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }
# Job control: without it bash starts background commands with SIGINT and SIGQUIT ignored, and
# quillonctl (rightly) leaves a signal ignored that was ignored when it started.
set -m

mkfifo "$work/emulator.out"
"$emulator" --port 0 -q --training-rate 40 >"$work/emulator.out" &
emulator_pid=$!
exec 3<"$work/emulator.out"
read -r -t 10 first <&3 || fail "no emulator"
port=${first##*:}
ctl() { "$quillonctl" --ports "$port-$port" "$@"; }

# A command's outcome is all it reports: the library's log lines only with --verbose, also
# those written as its client disconnects at the end.
ctl state >/dev/null 2>"$work/state.err" || fail "state exit $?"
[ ! -s "$work/state.err" ] || fail "state wrote to the standard error: $(cat "$work/state.err")"

# With --verbose the logger's thread writes its lines to the same standard error as
# quillonctl's own failure text: each line stays whole, whichever comes first. A range where
# nothing listens makes log lines and the failure in the same moment; 30 runs, because a
# split is a matter of timing.
log_line='^\[[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}\] \[[A-Z]+\] '
own_line='^(quillonctl: [^[]|  tried )'
for _ in $(seq 1 30); do
  "$quillonctl" --ports 1-3 -v probe >/dev/null 2>"$work/verbose.err" && fail "probe of 1-3 succeeded"
  grep -q '^quillonctl: ' "$work/verbose.err" || fail "-v probe: no failure line"
  if cut=$(grep -vE "$log_line|$own_line" "$work/verbose.err"); then
    fail "-v probe: a line cut by another: $(head -n 1 <<<"$cut")"
  fi
done

# The level meter for a bounded time: one plain line per visible cycle (every 200 ms).
ctl level --watch --duration 1.1 >"$work/level" || fail "level --watch exit $?"
lines=$(wc -l <"$work/level")
[ "$lines" -ge 3 ] && [ "$lines" -le 7 ] || fail "level --watch printed $lines lines"
time='[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3}'
level_line="^$time  rms [0-9]\.[0-9]{4}  -?[0-9]+\.[0-9] dBFS  peak -?[0-9]+\.[0-9]  threshold -?[0-9]+\.[0-9]( +trigger)?\$"
grep -qvE "$level_line" "$work/level" &&
  fail "level --watch line: $(grep -vE "$level_line" "$work/level" | head -n 1)"
grep -q $'\x1b' "$work/level" && fail "escape sequences without a terminal"

# The training's progress until it leaves collecting (100 samples at 40 a second).
ctl train start >/dev/null || fail "train start"
ctl train progress --watch --duration 20 >"$work/progress" || fail "train progress --watch"
grep -qE "^$time  [0-9]+ / 100 samples, collecting\$" "$work/progress" || fail "no progress line"
grep -qE "^$time  100 / 100 samples, ready\$" "$work/progress" || fail "no final line"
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

# A reader that goes away is a failed write: a message and exit status 1, not a silent
# SIGPIPE, and the view ends.
set +o pipefail
statuses=$(ctl level --watch 2>"$work/pipe.err" | head -n 1 >/dev/null; echo "${PIPESTATUS[0]}")
set -o pipefail
[ "$statuses" -eq 1 ] || fail "level --watch into a closed pipe: exit status $statuses"
grep -q '^quillonctl: cannot write the standard output: Broken pipe$' "$work/pipe.err" ||
  fail "closed pipe: $(cat "$work/pipe.err")"

# An unreadable standard input is a read error, not an empty document.
ctl settings put - <&- 2>"$work/stdin.err" && fail "settings put - with stdin closed succeeded"
grep -q 'cannot read "-": Bad file descriptor' "$work/stdin.err" ||
  fail "settings put - <&-: $(cat "$work/stdin.err")"

# A signal ignored at the start stays ignored (nohup): SIGHUP does not end this watch, its
# duration does.
start=$EPOCHREALTIME
bash -c 'trap "" HUP; exec "$0" --ports "$1" state --watch --duration 2' "$quillonctl" \
  "$port-$port" >"$work/nohup" &
pid=$!
for _ in $(seq 1 600); do
  [ -s "$work/nohup" ] && break
  sleep 0.05
done
kill -HUP "$pid"
wait "$pid" || fail "state --watch under nohup: exit status $?"
elapsed_us=$(( ${EPOCHREALTIME/./} - ${start/./} ))
[ "$elapsed_us" -ge 2000000 ] || fail "an ignored SIGHUP ended the watch after ${elapsed_us} us"

# TERM=dumb and a terminal that reports 0 columns: plain lines, and the classic 80 columns.
script -qec "TERM=dumb $quillonctl --ports $port-$port level --watch --duration 0.5" \
  "$work/dumb" </dev/null >/dev/null 2>&1
grep -q 'dBFS' "$work/dumb" || fail "TERM=dumb: no frames"
grep -q $'\x1b' "$work/dumb" && fail "TERM=dumb: escape sequences"
script -qec "stty cols 0; COLUMNS= exec $quillonctl --ports $port-$port level --watch --duration 0.5" \
  "$work/zero" </dev/null >/dev/null 2>&1
widest=$(sed 's/\r\x1b\[2K/\n/g' "$work/zero" | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' |
  grep 'dBFS' | awk '{ if (length($0) > max) max = length($0) } END { print max + 0 }')
[ "$widest" -ge 20 ] && [ "$widest" -le 79 ] || fail "0 columns: a redraw $widest columns wide"

# On a 50-column terminal: every redraw fits in 49 columns, and the signals that end a view
# leave the cursor visible.
for signal in HUP QUIT TERM; do
  script -qec "stty cols 50 rows 20; exec $quillonctl --ports $port-$port level --watch" \
    "$work/tty" </dev/null >/dev/null 2>&1 &
  script_pid=$!
  child=
  for _ in $(seq 1 600); do
    child=$(cat /proc/"$script_pid"/task/*/children 2>/dev/null | awk '{ print $1 }')
    [ -n "$child" ] && grep -q 'dBFS' "$work/tty" 2>/dev/null && break
    sleep 0.05
  done
  [ -n "$child" ] || fail "no quillonctl under script(1)"
  kill -"$signal" "$child"
  wait "$script_pid" || true
  grep -q $'\x1b\[?25l' "$work/tty" || fail "SIG$signal: the cursor was never hidden"
  tail -c 200 "$work/tty" | grep -q $'\x1b\[?25h' || fail "SIG$signal: cursor left hidden"
  # Each redraw: what follows "\r ESC[2K" up to the next carriage return, escapes removed.
  widest=$(sed 's/\r\x1b\[2K/\n/g' "$work/tty" | tr -d '\r' | sed 's/\x1b\[[0-9;?]*[A-Za-z]//g' |
    grep 'dBFS' | awk '{ if (length($0) > max) max = length($0) } END { print max + 0 }')
  [ "$widest" -ge 20 ] && [ "$widest" -le 49 ] || fail "SIG$signal: a redraw $widest columns wide"
done
echo "live views test passed"
