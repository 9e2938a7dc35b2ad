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
"$program" --port 0 --settings "$work/settings.json" >"$work/out" 2>"$work/err" &
pid=$!
exec 3<"$work/out"
read -r -t 10 first <&3 || fail "no first line"
[[ $first =~ ^listening\ on\ http://127\.0\.0\.1:([0-9]+)$ ]] || fail "first line: $first"
port=${BASH_REMATCH[1]}

curl -sf "http://127.0.0.1:$port/state" >/dev/null || fail "GET /state"
curl -sf -X PUT -H 'Content-Type: application/json' \
  -d '{"detection":{"sensitivity":0.55,"fftSize":4096}}' \
  "http://127.0.0.1:$port/settings" >/dev/null || fail "PUT /settings"

kill -TERM "$pid"
status=0
wait "$pid" || status=$?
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
