#!/usr/bin/env bash
# The MQTT example end to end: reader-sim, the publisher of deploy/ (which
# runs tag-monitor into mosquitto_pub -l) and a real mosquitto broker. A
# subscriber must get every line that the monitor prints on its own, the
# PRESENT lines included, in the same order, on the reader's topic.
#   mqtt_test.sh TAG_MONITOR READER_SIM PUBLISHER
# Everything runs in a private network namespace, so the reader's port and
# the broker's belong to this test alone. Without mosquitto or a way to make
# the namespace the test is skipped (status 77), except under CI=true.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

fail() {
  echo "mqtt_test: FAILED: $*" >&2
  exit 1
}
skip() {
  if [ "${CI:-}" = true ]; then
    fail "$* (CI installs it: scripts/deps.sh)"
  fi
  echo "mqtt_test: skipped: $*" >&2
  exit 77
}

[ $# -eq 3 ] || fail "usage: mqtt_test.sh TAG_MONITOR READER_SIM PUBLISHER"
monitor=$1 sim=$2 publisher=$3
for tool in mosquitto mosquitto_pub mosquitto_sub ip unshare setsid; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

if [ -z "${MQTT_TEST_NAMESPACE:-}" ]; then
  namespace=(unshare --net)
  if [ "$(id -u)" -ne 0 ]; then
    namespace=(unshare --net --map-root-user)
  fi
  "${namespace[@]}" true 2>/dev/null || skip "cannot make a network namespace"
  MQTT_TEST_NAMESPACE=1 exec "${namespace[@]}" bash "$0" "$@"
fi
ip link set lo up

readonly REPORTS=40
readonly LINES=$((8 + 7 + REPORTS)) # start-up commands, their replies, reports
readonly BROKER_PORT=1883
readonly WAIT_TENTHS=100 # every wait below ends after 10 s

work=$(mktemp -d)
groups=()
cleanup() {
  for group in "${groups[@]}"; do
    kill -TERM -- "-$group" 2>/dev/null || true
  done
  wait
  rm -rf "$work"
}
trap cleanup EXIT

# Runs a command in a process group of its own, so that it and whatever it
# starts can be stopped together; its pid is $started.
start() {
  setsid "$@" &
  started=$!
  groups+=("$started")
}
stop() {
  kill -TERM -- "-$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Waits until the file has at least n lines, at most 10 s.
wait_for_lines() {
  local file=$1 n=$2
  for _ in $(seq "$WAIT_TENTHS"); do
    [ "$(wc -l <"$file")" -ge "$n" ] && return 0
    sleep 0.1
  done
  return 1
}

# reader-sim with a fixed seed on the build's reader address; sets $sim_pid
# and $reader_host.
start_sim() {
  start "$sim" --seed 7 --tags 4 --count "$REPORTS" --rate 0 >"$work/sim.out" 2>"$work/sim.log"
  sim_pid=$started
  wait_for_lines "$work/sim.out" 1 || fail "reader-sim did not start: $(cat "$work/sim.log")"
  reader_host=$(sed -n 's/^listening on \(.*\):[0-9]*$/\1/p' "$work/sim.out")
}

# What the monitor prints for that stream, on its own.
start_sim
start "$monitor" >"$work/expected"
monitor_pid=$started
wait_for_lines "$work/expected" "$LINES" || fail "the monitor printed: $(cat "$work/expected")"
stop "$monitor_pid"
stop "$sim_pid"
[ "$(grep -c '^PRESENT => ' "$work/expected")" -eq "$REPORTS" ] ||
  fail "expected $REPORTS PRESENT lines from the monitor: $(cat "$work/expected")"

cat >"$work/mosquitto.conf" <<EOF
listener $BROKER_PORT 127.0.0.1
allow_anonymous true
persistence false
EOF
if [ "$(id -u)" -eq 0 ]; then
  echo "user root" >>"$work/mosquitto.conf"
fi
start mosquitto -c "$work/mosquitto.conf" 2>"$work/broker.log"
broker=(-h 127.0.0.1 -p "$BROKER_PORT")
for _ in $(seq "$WAIT_TENTHS"); do
  mosquitto_pub "${broker[@]}" -t probe -m probe 2>/dev/null && break
  sleep 0.1
done
mosquitto_pub "${broker[@]}" -t probe -m probe || fail "no broker: $(cat "$work/broker.log")"

# A persistent session, subscribed before anything is published: the broker
# keeps every line for it, so none can slip past a subscriber still starting.
subscriber=("${broker[@]}" -i tag-monitor-test -c -q 1 -t 'tag-monitor/#')
timeout 10 mosquitto_sub "${subscriber[@]}" -E || fail "could not subscribe"
start timeout 30 mosquitto_sub "${subscriber[@]}" -v -C "$LINES" >"$work/received"
subscriber_pid=$started

start_sim
# Default topic: tag-monitor/ and the reader's address.
start env MQTT_HOST=127.0.0.1 MQTT_PORT="$BROKER_PORT" TAG_MONITOR="$monitor" "$publisher"
sub_status=0
wait "$subscriber_pid" || sub_status=$?

topic=tag-monitor/$reader_host
sed "s|^|$topic |" "$work/expected" >"$work/expected_messages"
diff "$work/expected_messages" "$work/received" >&2 ||
  fail "the messages differ from the monitor's lines (< expected, > received)"
[ "$sub_status" -eq 0 ] || fail "mosquitto_sub ended with status $sub_status"
echo "mqtt_test: $LINES lines, $REPORTS of them PRESENT, arrived in order on $topic"
