#!/usr/bin/env bash
# The built programs' smoke run, for a build that cannot run the whole suite
# (armhf under qemu: scripts/qemu-test.sh armhf -- tests/install/smoke_test.sh BIN_DIR):
# with nothing listening, tag-monitor prints CONNECT FAILED and ends with status
# 255; against reader-sim it prints its eight SEND lines, then PRESENT lines.
# In a network namespace of its own, at the monitor's reader address: the
# build's (the default of reader-sim --help) or HOST PORT, which is then given
# to the namespace's loopback (a site's monitor, tests/install/package_test.sh).
#   tests/install/smoke_test.sh BIN_DIR
#   tests/install/smoke_test.sh MONITOR READER_SIM [HOST PORT]
set -euo pipefail
here=$(dirname "$0")

fail() {
  echo "smoke_test: FAILED: $*" >&2
  exit 1
}

if [ "${1:-}" != --inside ]; then
  if [ $# -eq 1 ]; then
    set -- "$1/tag-monitor" "$1/reader-sim"
  fi
  [ $# -eq 2 ] || [ $# -eq 4 ] || fail "usage: tests/install/smoke_test.sh BIN_DIR | MONITOR READER_SIM [HOST PORT]"
  [ -x "$1" ] && [ -x "$2" ] || fail "not programs: $1 $2"
  lock=$(mktemp)
  trap 'rm -f "$lock"' EXIT
  monitor=$(realpath "$1") sim=$(realpath "$2")
  shift 2
  "$here/../private_loopback.sh" "$lock" "$0" --inside "$monitor" "$sim" "$@"
  exit
fi
monitor=$2 sim_program=$3 host=${4:-} port=${5:-}
if [ -n "$host" ]; then
  ip addr add "$host/32" dev lo 2>/dev/null || true
fi

status=0
output=$(timeout 30 "$monitor" 2>&1) || status=$?
[ "$output" = "CONNECT FAILED" ] || fail "with nothing listening tag-monitor printed '$output'"
[ "$status" -eq 255 ] || fail "with nothing listening tag-monitor ended with status $status"
echo "smoke_test: CONNECT FAILED, status 255"

log=$(mktemp)
"$sim_program" --rate 50 ${host:+--bind "$host" --port "$port"} >"$log" 2>&1 &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$log"' EXIT
# The first connect must find the simulator listening: wait until its port
# (the build's, in its --help) takes a connection.
if [ -z "$host" ]; then
  host=127.0.0.1
  port=$("$sim_program" --help | sed -n 's/^  --port N .*(default \([0-9]*\))$/\1/p')
  [ -n "$port" ] || fail "no default port in reader-sim --help"
fi
for _ in $(seq 100); do
  (exec 3<>"/dev/tcp/$host/$port") 2>/dev/null && break
  sleep 0.1
done
# Up to the third PRESENT line, or what came within 30 s.
lines=$(timeout 30 "$monitor" | sed '/^PRESENT/{x;s/^/./;/^...$/{x;q};x}') || true
sends=$(grep -cE '^SEND \[[0-9]+\] => ' <<<"$lines" || true)
presents=$(grep -cE '^PRESENT => TID:[0-9A-F]{24} EPC:[0-9A-F]{24} RSSI:-?[0-9]+$' <<<"$lines" || true)
if [ "$sends" -ne 8 ] || [ "$presents" -ne 3 ]; then
  cat "$log" >&2
  fail "expected 8 SEND lines and then 3 PRESENT lines, got: $lines"
fi
echo "smoke_test: 8 SEND lines, then PRESENT lines"
