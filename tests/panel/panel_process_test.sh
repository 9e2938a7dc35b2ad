#!/usr/bin/env bash
# Runs quillon-panel as a user would: its first line, the address it names, and its end on
# SIGINT, SIGTERM and SIGHUP within a second with status 0, with a page's stream and a request
# to a silent service open, also with a standard error nobody reads; usage errors end with
# status 2, an output nobody reads with 1.
#   panel_process_test.sh PANEL EMULATOR
set -euo pipefail
panel=$1
emulator=$2
work=$(mktemp -d)
pids=()
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

mkfifo "$work/emulator.out"
"$emulator" --port 0 -q --fault "GET /devices=hang" >"$work/emulator.out" 2>/dev/null &
pids+=($!)
exec 3<"$work/emulator.out"
read -r -t 10 first <&3 || fail "no emulator line"
service_port=${first##*:}

for signal in INT TERM HUP; do
  mkfifo "$work/panel-$signal.out"
  "$panel" --port 0 --ports "$service_port" -q >"$work/panel-$signal.out" 2>"$work/err" &
  pid=$!
  pids+=("$pid")
  exec 4<"$work/panel-$signal.out"
  read -r -t 10 line <&4 || fail "no first line"
  [[ $line =~ ^panel\ on\ (http://127\.0\.0\.1:([0-9]+)/\?token=([0-9a-f]{32}))$ ]] ||
    fail "first line: $line"
  url=${BASH_REMATCH[1]}
  port=${BASH_REMATCH[2]}
  # As the page does: the printed address leaves a ticket cookie, traded for the session.
  [ "$(curl -s -c "$work/jar" -o /dev/null -w '%{http_code}' "$url")" = 303 ] ||
    fail "the printed address"
  [ "$(curl -s -o /dev/null -w '%{http_code}' "http://127.0.0.1:$port/api/status")" = 401 ] ||
    fail "an API request without the session"
  session=$(curl -s -b "$work/jar" -X POST "http://127.0.0.1:$port/api/session" |
    sed -n 's/.*"session":"\([0-9a-f]*\)".*/\1/p')
  [ -n "$session" ] || fail "no session for the ticket"
  # A page's stream, and a request the silent service holds, are open when the signal comes.
  curl -sN "http://127.0.0.1:$port/api/live?session=$session" >"$work/live" &
  curl -s -H "X-Quillon-Session: $session" "http://127.0.0.1:$port/api/devices" >/dev/null &
  for _ in $(seq 1 200); do
    grep -q "event: hello" "$work/live" 2>/dev/null && break
    sleep 0.05
  done
  grep -q "event: hello" "$work/live" || fail "no live stream"
  start=$(date +%s%N)
  kill "-$signal" "$pid"
  status=0
  wait "$pid" || status=$?
  elapsed_ms=$((($(date +%s%N) - start) / 1000000))
  [ "$status" -eq 0 ] || fail "exit status $status after SIG$signal"
  # Within a second, with room for a loaded machine.
  [ "$elapsed_ms" -lt 3000 ] || fail "SIG$signal took $elapsed_ms ms"
  exec 4<&-
done

# --open: the opener gets a file only this user can read, never the address with its token;
# the file is gone when the panel ends.
mkdir "$work/bin"
cat >"$work/bin/xdg-open" <<OPENER
#!/bin/sh
echo "\$*" >"$work/opened"
OPENER
chmod +x "$work/bin/xdg-open"
mkfifo "$work/panel-open.out"
# A temporary folder whose name a URL would misread unless it is encoded.
mkdir "$work/t #1?"
PATH="$work/bin:$PATH" TMPDIR="$work/t #1?" "$panel" --port 0 --ports "$service_port" --open -q \
  >"$work/panel-open.out" 2>"$work/err" &
pid=$!
pids+=("$pid")
exec 4<"$work/panel-open.out"
read -r -t 10 line <&4 || fail "no first line with --open"
for _ in $(seq 1 200); do
  [ -s "$work/opened" ] && break
  sleep 0.05
done
opened=$(cat "$work/opened" 2>/dev/null) || fail "--open ran no opener"
[[ $opened != *[\ \#?]* ]] || fail "the file URL is not encoded: $opened"
page=$(printf '%b' "${opened//%/\\x}")
page=${page#file://}
[[ $page == "$work/t #1?"/quillon-panel-*/open.html ]] || fail "opener was given: $opened"
grep -qF "${line#panel on }" "$page" || fail "the opened page does not lead to the panel"
[ "$(stat -c %a "$(dirname "$page")")" = 700 ] || fail "the page's folder is readable by others"
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM with --open"
[ ! -e "$page" ] || fail "the opened page outlived the panel"
exec 4<&-

# --open where the page cannot be written (no file may grow: RLIMIT_FSIZE 0, its signal
# ignored, as a full disk would fail the write) leaves no folder behind and says so.
mkdir "$work/t-full"
mkfifo "$work/panel-full.out" "$work/panel-full.err"
(
  trap '' XFSZ
  ulimit -f 0
  exec env PATH="$work/bin:$PATH" TMPDIR="$work/t-full" "$panel" --port 0 \
    --ports "$service_port" --open -q >"$work/panel-full.out" 2>"$work/panel-full.err"
) &
pid=$!
pids+=("$pid")
exec 4<"$work/panel-full.out" 5<"$work/panel-full.err"
read -r -t 10 line <&4 || fail "no first line with --open and no room"
said=
while read -r -t 10 err <&5; do
  [[ $err == *"could not open a browser"* ]] && said=yes && break
done
[ -n "$said" ] || fail "--open with no room did not say it failed"
leftover=$(find "$work/t-full" -mindepth 1 -maxdepth 1 -name 'quillon-panel-*')
[ -z "$leftover" ] || fail "--open with no room left behind: $leftover"
kill -TERM "$pid"
wait "$pid" || fail "exit status $? after SIGTERM with --open and no room"
exec 4<&- 5<&-

status=0
"$panel" --ports 9-1 >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "exit status $status for --ports 9-1"
grep -q -- "--ports takes a range" "$work/err" || fail "message: $(cat "$work/err")"
# A bad range is shown quoted, escapes and all, and blamed on what gave it.
status=0
"$panel" --ports $'\x1b[31m\xff' >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "exit status $status for --ports ESC"
grep -qF -- '--ports takes a range A-B of ports from 1 to 65535: "\u001b[31m'$'\xef\xbf\xbd''"' "$work/err" ||
  fail "--ports ESC: $(cat -v "$work/err")"
status=0
QUILLON_PORTS=bad "$panel" >/dev/null 2>"$work/err" || status=$?
[ "$status" -eq 2 ] || fail "exit status $status for QUILLON_PORTS=bad"
grep -qF -- 'QUILLON_PORTS takes a range A-B of ports from 1 to 65535: "bad"' "$work/err" ||
  fail "QUILLON_PORTS=bad: $(cat "$work/err")"
status=0
"$panel" --version >/dev/full 2>/dev/null || status=$?
[ "$status" -eq 1 ] || fail "exit status $status for --version into a full disk"
# The standard output closed, or the first line cannot be written: nobody can learn the
# token, so the panel does not stay.
status=0
timeout 10 "$panel" --port 0 --ports "$service_port" -q >&- 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status with the standard output closed"
status=0
timeout 10 "$panel" --port 0 --ports "$service_port" -q >/dev/full 2>"$work/err" || status=$?
[ "$status" -eq 1 ] || fail "exit status $status with the standard output on a full disk"

# A standard error nobody reads (a full pipe) holds no thread: with the client logging far more
# than a pipe holds (a debug line for each port it probes), the panel answers and ends on
# SIGTERM as promptly as ever. Nothing listens on the probed ports below the ephemeral range.
mkfifo "$work/panel-log.fifo"
exec 6<>"$work/panel-log.fifo" # held open, never read
mkfifo "$work/panel-unread.out"
"$panel" --port 0 --ports 20000-24000 -v >"$work/panel-unread.out" 2>"$work/panel-log.fifo" &
pid=$!
pids+=("$pid")
exec 4<"$work/panel-unread.out"
read -r -t 10 line <&4 || fail "unread log: no first line"
[[ $line =~ ^panel\ on\ (http://127\.0\.0\.1:([0-9]+)/\?token=[0-9a-f]{32})$ ]] ||
  fail "unread log: first line: $line"
url=${BASH_REMATCH[1]}
port=${BASH_REMATCH[2]}
rm -f "$work/jar"
curl -s -c "$work/jar" -o /dev/null --max-time 10 "$url" || fail "unread log: the printed address"
session=$(curl -s -b "$work/jar" --max-time 10 -X POST "http://127.0.0.1:$port/api/session" |
  sed -n 's/.*"session":"\([0-9a-f]*\)".*/\1/p')
[ -n "$session" ] || fail "unread log: no session for the ticket"
# Each answer comes after a probe of the whole range: thousands of lines, none of them read.
for round in 1 2 3; do
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "X-Quillon-Session: $session" \
    "http://127.0.0.1:$port/api/state") || true
  [ "$code" != 000 ] || fail "unread log: GET /api/state round $round not answered in 10 s"
  code=$(curl -s -o /dev/null -w '%{http_code}' --max-time 10 -H "X-Quillon-Session: $session" \
    "http://127.0.0.1:$port/api/status") || true
  [ "$code" = 200 ] || fail "unread log: GET /api/status round $round: $code"
done
start=$(date +%s%N)
kill -TERM "$pid"
# Polled, since a panel that ignores the signal must fail the test rather than hang it. Ended:
# a zombie, or already reaped by the shell (which keeps its status for `wait`).
ended() { [ "$(awk '{ print $3 }' "/proc/$1/stat" 2>/dev/null || echo Z)" = Z ]; }
for _ in $(seq 1 600); do
  ended "$pid" && break
  sleep 0.05
done
if ! ended "$pid"; then
  kill -KILL "$pid"
  fail "unread log: SIGTERM did not end the panel in 30 s"
fi
elapsed_ms=$((($(date +%s%N) - start) / 1000000))
status=0
wait "$pid" || status=$?
[ "$status" -eq 0 ] || fail "unread log: exit status $status after SIGTERM"
# Within two seconds on an idle machine (half a second of it the wait for the unread log). The
# probes it finishes first take several times as long on a loaded machine (5.4 s was seen
# without sanitizers): the bound tells a panel that its log holds from one that ends.
[ "$elapsed_ms" -lt 10000 ] || fail "unread log: SIGTERM took $elapsed_ms ms"
exec 4<&- 6<&-

echo "passed"
