#!/usr/bin/env bash
# Runs the emulator program as a user would: reads the port from its first line, changes the
# settings, stops it with SIGTERM and expects exit status 0 and the settings saved; then a
# corrupt settings file must give exit status 1 and a message naming the file.
#   emulator_process_test.sh PROGRAM
set -euo pipefail
program=$1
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
echo "emulator process test passed"
