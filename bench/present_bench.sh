#!/usr/bin/env bash
# The present set at many tags: reader-sim with TAGS tags at RATE reports a
# second (default 2,000) → tag-monitor-mqtt (--leave-after 600, so every tag
# stays) → a mosquitto with the defaults of 2.0 (no max_queued_messages, no
# max_packet_size set) on this machine's loopback. Prints the bridge's RSS
# every 10 s, the largest message a subscriber of everything saw, and then a
# late subscriber's time to the complete set over plain MQTT, and a late
# page's over WebSockets (the live view in headless Chromium, served by the
# broker; bench/present_page.js).
#   bench/present_bench.sh BIN-DIR TAGS [SECONDS]
# RATE sets the sightings a second; QUEUE, the broker's max_queued_messages
# (the shipped example's is 10000; unset, mosquitto's default of 1000).
# It runs itself in a network namespace of its own (the ports are fixed).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [[ -z "${PRESENT_BENCH_INSIDE:-}" ]]; then
  export PRESENT_BENCH_INSIDE=1
  exec "$here/../tests/private_loopback.sh" "${TMPDIR:-/tmp}/tag-monitor-present-bench.lock" "$0" "$@"
fi
bin=$(cd "$1" && pwd)
tags=$2
seconds=${3:-90}
rate=${RATE:-2000}
dir=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
# The live view, with settings for this anonymous broker.
mkdir -p "$dir/web/vendor"
for file in index.html style.css favicon.svg model.js view.js vendor/mqtt.min.js; do
  cp "$here/../web/$file" "$dir/web/$file"
done
echo "self.TAG_MONITOR_SETTINGS = { broker: '', prefix: 'tag-monitor', username: '', password: '', departedSeconds: 60 };" \
  >"$dir/web/settings.js"
printf 'listener 1883 127.0.0.1\nallow_anonymous true\nlistener 9001 lo\nprotocol websockets\nhttp_dir %s\n%s\n%s\n' \
  "$dir/web" "$([ "$(id -u)" -eq 0 ] && echo 'user root')" \
  "$([ -n "${QUEUE:-}" ] && echo "max_queued_messages $QUEUE")" >"$dir/mosquitto.conf"
mosquitto -c "$dir/mosquitto.conf" >"$dir/broker.log" 2>&1 &
pids+=($!)
for ((i = 0; i < 100; i++)); do
  (exec 3<>/dev/tcp/127.0.0.1/1883) 2>/dev/null && break
  sleep 0.05
done
"$bin/reader-sim" --tags "$tags" --rate "$rate" >/dev/null 2>"$dir/sim.log" &
pids+=($!)
"$bin/tag-monitor-mqtt" --broker 127.0.0.1 --leave-after 600 2>"$dir/bridge.log" &
bridge=$!
pids+=("$bridge")
"$bin/present_probe" watch 1883 "$seconds" >"$dir/watch.txt" &
watch=$!
echo "tags $tags, $rate sightings/s, $seconds s, max_queued_messages ${QUEUE:-1000 (the default)}"
start=$SECONDS
while (( SECONDS - start < seconds )); do
  sleep 10
  printf 't=%3ds bridge RSS %s kB, CPU %s ticks\n' $((SECONDS - start)) \
    "$(awk '/^VmRSS/ { print $2 }' /proc/$bridge/status)" \
    "$(awk '{ print $14 + $15 }' /proc/$bridge/stat)"
done
wait "$watch" || true
cat "$dir/watch.txt"
"$bin/present_probe" late 1883 20 || true
node "$here/present_page.js" "http://127.0.0.1:9001/index.html" 127.0.0.1 "$tags" 60 || true
grep -i "drop\|error\|out of memory" "$dir/broker.log" | head -5 || true
head -5 "$dir/bridge.log"
