#!/usr/bin/env bash
# The whole chain on this machine, to see the live view: two simulated doors
# (reader-sim on 127.0.0.2 and 127.0.0.3), a monitor and a bridge for each,
# a mosquitto of its own on private loopback ports that serves the page and
# MQTT over WebSockets, and the site inventory over both doors (each door a
# zone; its store build-demo/inventory.db stays for questions afterwards).
# Prints the page's URL and runs until Ctrl-C, which ends every process it
# started. Builds first: reader-sim, the bridge and the inventory in
# the usual build folder (BUILD_DIR, default build/, which scripts/demo.sh
# builds too), and only the doors' monitors, which have their addresses built
# in, in build-demo/ (a site build of scripts/demo.site, without the tests);
# installs what it needs with scripts/deps.sh.
#   scripts/view-demo.sh          (also: scripts/demo.sh --view)
#   DEMO_MQTT_PORT=18830 DEMO_PAGE_PORT=19001 DEMO_READER_PORT=7086
#                                 the ports, when these are taken
set -euo pipefail
cd "$(dirname "$0")/.."
mqtt_port=${DEMO_MQTT_PORT:-18830}
page_port=${DEMO_PAGE_PORT:-19001}
reader_port=${DEMO_READER_PORT:-7086}
build_dir=${BUILD_DIR:-build}
site_dir=build-demo

scripts/deps.sh mosquitto
export PATH=$PATH:/usr/sbin:/sbin
# The doors' addresses and port are built into their monitors.
mkdir -p "$site_dir"
site=$site_dir/demo.site
sed "s/^\(door-[0-9]* [0-9.]*\)$/\1:$reader_port/" scripts/demo.site >"$site"
BUILD_DIR=$build_dir BUILD_TARGETS="reader-sim tag-monitor-mqtt tag-monitor-inventory" scripts/build.sh
BUILD_DIR=$site_dir BUILD_TARGETS="tag-monitor-site-door-1 tag-monitor-site-door-2" \
  scripts/build.sh -DTAG_MONITOR_SITE_FILE="$site" -DTAG_MONITOR_TESTS=OFF
bin=$build_dir/bin

work=$(mktemp -d)
pids=()
stop() {
  trap - EXIT INT TERM
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap stop EXIT
trap 'echo; echo "# stopping" >&2; exit 0' INT TERM

# The page with settings for this broker: no accounts, as it listens on
# loopback only.
mkdir -p "$work/web/vendor"
cp web/index.html web/style.css web/favicon.svg web/model.js web/view.js "$work/web/"
cp web/vendor/mqtt.min.js "$work/web/vendor/"
cat >"$work/web/settings.js" <<SETTINGS
self.TAG_MONITOR_SETTINGS = { broker: '', prefix: 'tag-monitor', username: '', password: '', departedSeconds: 60 };
SETTINGS
# The WebSockets listener is bound to the interface lo, not an address:
# mosquitto 2.0.11 binds every address when such a listener is given one.
{
  echo "listener $mqtt_port 127.0.0.1"
  echo "listener $page_port lo"
  echo "protocol websockets"
  echo "http_dir $work/web"
  echo "allow_anonymous true"
  echo "persistence false"
  [ "$(id -u)" -ne 0 ] || echo "user root"
} >"$work/mosquitto.conf"
mosquitto -c "$work/mosquitto.conf" >"$work/mosquitto.log" 2>&1 &
pids+=($!)

listening() {
  (exec 3<>"/dev/tcp/127.0.0.1/$1") 2>/dev/null
}
for _ in $(seq 100); do
  listening "$mqtt_port" && listening "$page_port" && break
  sleep 0.1
done
if ! listening "$mqtt_port" || ! listening "$page_port"; then
  cat "$work/mosquitto.log" >&2
  echo "mosquitto did not start on ports $mqtt_port and $page_port; if they are taken:" >&2
  echo "  DEMO_MQTT_PORT=$((mqtt_port + 1)) DEMO_PAGE_PORT=$((page_port + 1)) scripts/demo.sh --view" >&2
  exit 1
fi

# door-1's tags are at door-2 too (the same seed, door-2 has two more): the
# page shows them moving between the doors.
door() {
  local name=$1 host=$2 tags=$3
  "$bin/reader-sim" --bind "$host" --port "$reader_port" --seed 11 --tags "$tags" --rate 4 \
    >"$work/sim-$name.out" 2>"$work/sim-$name.log" &
  pids+=($!)
  for _ in $(seq 100); do
    grep -q '^listening on' "$work/sim-$name.out" && break
    sleep 0.05
  done
  if ! grep -q '^listening on' "$work/sim-$name.out"; then
    cat "$work/sim-$name.log" >&2
    echo "reader-sim did not start on $host:$reader_port; if the port is taken: DEMO_READER_PORT=$((reader_port + 1)) scripts/demo.sh --view" >&2
    exit 1
  fi
  "$bin/tag-monitor-mqtt" --monitor "$site_dir/bin/site/$name/tag-monitor" --reader-name "$name" \
    --broker "127.0.0.1:$mqtt_port" --leave-after 5 --spool-dir "$work/spool" 2>"$work/bridge-$name.log" &
  pids+=($!)
}
door door-1 127.0.0.2 3
door door-2 127.0.0.3 5

# The site inventory: without a zone map each door is a zone of its own, so
# the tags going between the doors are its moved events.
inventory_db=$site_dir/inventory.db
"$bin/tag-monitor-inventory" --broker "127.0.0.1:$mqtt_port" --client-id demo-inventory --db "$inventory_db" \
  2>"$work/inventory.log" &
pids+=($!)

echo "# the live view:   http://127.0.0.1:$page_port/"
echo "# a dock's screen: http://127.0.0.1:$page_port/?reader=door-1"
echo "# the site's events: mosquitto_sub -p $mqtt_port -t 'tag-monitor/site/#' -v"
echo "# its store:        $bin/tag-monitor-inventory zones --db $inventory_db"
echo "# two simulated doors, their monitors and bridges, the inventory, and mosquitto on ports $mqtt_port and $page_port;" \
  "Ctrl-C ends them all" >&2
# Until Ctrl-C (or DEMO_SECONDS seconds); the sleep is one of ours too.
sleep "${DEMO_SECONDS:-infinity}" &
pids+=($!)
wait $! || true
