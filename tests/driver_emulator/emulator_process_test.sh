#!/usr/bin/env bash
# Runs the emulator program as a user would: reads the port from its first line, changes the
# settings, stops it with SIGTERM and expects exit status 0 and the settings saved; then a
# corrupt settings file must give exit status 1 and a message naming the file, and so must a
# closed standard output.
#   emulator_process_test.sh PROGRAM SANITIZER
# SANITIZER: the one the build instruments PROGRAM with ("address", "thread" or "none").
set -euo pipefail
program=$1
sanitizer=$2
work=$(mktemp -d)
trap 'kill "$pid" 2>/dev/null || true; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkfifo "$work/out"
"$program" --port 0 --settings "$work/settings.json" --control >"$work/out" 2>"$work/err" &
pid=$!
exec 3<"$work/out"
read -r -t 10 first <&3 || fail "no first line"
[[ $first =~ ^listening\ on\ http://127\.0\.0\.1:([0-9]+)$ ]] || fail "first line: $first"
port=${BASH_REMATCH[1]}

curl -sf "http://127.0.0.1:$port/state" >/dev/null || fail "GET /state"
# A POST without a body, as curl sends it: no Content-Length, answered at once.
curl -sf -X POST "http://127.0.0.1:$port/_emulator/detection" >/dev/null &&
  fail "POST without a body was accepted as a detection change"
[ "$(curl -s -o /dev/null -w '%{http_code}' -X POST "http://127.0.0.1:$port/_emulator/reset")" = 200 ] ||
  fail "POST /_emulator/reset without a body"

curl -sf -X PUT -H 'Content-Type: application/json' \
  -d '{"detection":{"sensitivity":0.55,"fftSize":4096}}' \
  "http://127.0.0.1:$port/settings" >/dev/null || fail "PUT /settings"

# A request that hangs is answered 503 "stopping" when the emulator stops.
curl -sf -d '{"fault": "GET /devices=hang"}' "http://127.0.0.1:$port/_emulator/faults" \
  >/dev/null || fail "POST /_emulator/faults"
curl -s "http://127.0.0.1:$port/devices" >"$work/hung" &
curl_pid=$!
for _ in $(seq 1 200); do
  curl -s "http://127.0.0.1:$port/_emulator/requests" | grep -q '"/devices"' && break
  sleep 0.05
done
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
wait "$curl_pid" || true
grep -q '"error":"stopping"' "$work/hung" || fail "hung request answered: $(cat "$work/hung")"
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM"
grep -q '"fftSize": 4096' "$work/settings.json" || fail "settings not saved"
grep -q '"sensitivity": 0.55' "$work/settings.json" || fail "settings not saved"
grep -q '\[INFO\] PUT /settings 200 (' "$work/err" || fail "no request log line"

echo '{"version": ' >"$work/settings.json"
status=0
"$program" --port 0 --settings "$work/settings.json" >"$work/out2" 2>"$work/err2" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status with a corrupt settings file"
grep -q "settings file $work/settings.json: " "$work/err2" || fail "message: $(cat "$work/err2")"
[ ! -s "$work/out2" ] || fail "printed a listening line"
# Started by name: it listens on the address the name resolves to, and says which.
mkfifo "$work/out3.fifo"
"$program" --port 0 --host localhost --control >"$work/out3.fifo" 2>"$work/err3" &
pid=$!
exec 4<"$work/out3.fifo"
read -r -t 10 first <&4 || fail "no first line with --host localhost"
[[ $first =~ ^listening\ on\ http://127\.0\.0\.1:([0-9]+)$ ]] || fail "first line: $first"
exec 4<&-
# Closing the terminal (SIGHUP) is a clean stop too.
kill -HUP "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGHUP"

# Its standard output closed at the start: nobody would learn its port, so it refuses to run
# (exit status 1, a message on the standard error) rather than write its first line into
# whatever descriptor took number 1. Its standard input closed is no matter: it runs.
status=0
timeout 20 "$program" --port 0 >&- 2>"$work/err6" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status with the standard output closed"
grep -q "cannot write the standard output" "$work/err6" || fail "message: $(cat "$work/err6")"
"$program" --port 0 <&- >"$work/out6" 2>"$work/err6" &
pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/out6" ] && break
  sleep 0.05
done
port=$(sed -n 's/^listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$work/out6")
[ -n "$port" ] || fail "no first line with the standard input closed: $(cat "$work/out6" "$work/err6")"
curl -sf "http://127.0.0.1:$port/state" >/dev/null || fail "GET /state with the standard input closed"
kill -TERM "$pid"
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "exit status $status after SIGTERM, standard input closed"

# A log nobody reads (a full pipe) stalls nothing, and a log reader that has gone kills
# nothing: requests are answered and SIGTERM ends it cleanly.
# The port of an emulator's first line written to a file, once it is there.
port_in() {
  for _ in $(seq 1 200); do
    [ -s "$1" ] && break
    sleep 0.05
  done
  local port
  port=$(sed -n 's/^listening on http:\/\/127\.0\.0\.1:\([0-9]*\)$/\1/p' "$1")
  [ -n "$port" ] && echo "$port"
}
mkfifo "$work/log.fifo"
exec 5<>"$work/log.fifo"  # held open, never read
long=$(printf 'q%.0s' $(seq 1 2000))
for log in unread gone; do
  if [ "$log" = unread ]; then
    "$program" --port 0 --control >"$work/out4" 2>"$work/log.fifo" &
  else
    "$program" --port 0 --control >"$work/out4" 2> >(head -c 1 >/dev/null) &
  fi
  pid=$!
  port=$(port_in "$work/out4") || fail "$log log: no first line"
  for _ in $(seq 1 100); do
    curl -s -o /dev/null "http://127.0.0.1:$port/health?$long" || true
  done
  curl -sf --max-time 10 "http://127.0.0.1:$port/health" >/dev/null ||
    fail "$log log: GET /health not answered"
  kill -TERM "$pid"
  status=0
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "$log log: exit status $status after SIGTERM"
done
exec 5<&-

# Out of descriptors, it waits for one instead of spinning: connections beyond its limit of
# 64 cost it no CPU time while they wait. Not under the sanitizers, whose runtime needs
# descriptors of its own to check memory and then reports errors that are not there.
if [ "$sanitizer" != none ]; then
  echo "emulator process test passed (without the descriptor limit, under a sanitizer)"
  exit 0
fi
(ulimit -n 64 && exec "$program" --port 0 -q >"$work/out5" 2>/dev/null) &
pid=$!
port=$(port_in "$work/out5") || fail "no first line with 64 descriptors"
fds=()
for _ in $(seq 1 100); do
  exec {fd}<>"/dev/tcp/127.0.0.1/$port" && fds+=("$fd")
done
cpu() { awk '{ print $14 + $15 }' "/proc/$pid/stat"; }
before=$(cpu)
sleep 1
spent=$(($(cpu) - before))
for fd in "${fds[@]}"; do exec {fd}>&-; done
[ "$spent" -lt 50 ] || fail "spent $spent ticks of CPU in a second while out of descriptors"
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM, out of descriptors"

# A bad range is shown quoted, escapes and all.
status=0
"$program" --ports $'\x1b[31m\xff' >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "exit status $status for --ports ESC"
grep -qF -- '--ports takes a range A-B of ports from 1 to 65535: "\u001b[31m'$'\xef\xbf\xbd''"' "$work/err" ||
  fail "--ports ESC: $(cat -v "$work/err")"

echo "emulator process test passed"
