#!/usr/bin/env bash
# tag-monitor-site status and its errors, on the command as the package
# configures it (packaging/tag-monitor-site.in with a site of five readers):
# systemd stands in as a systemctl first on the PATH that answers from a
# table, and the bridges' status files are fixtures in
# /var/lib/tag-monitor-mqtt, in a mount namespace of the test's own (so that
# /var/lib and /run/systemd are its own too). A reader's line says what its
# bridge last wrote (connected, lost or unreachable since when, attempts,
# the broker link, queued and dropped); a bridge that the enabled target
# wants is "enabled (target)", which systemctl is-enabled does not say (it
# says "disabled" of an instance that only a target's Wants= pulls in); the
# monitor alone is shown only where it is enabled or running.
#   site_status_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
TEST=site_status_test
fail() {
  echo "$TEST: FAILED: $*" >&2
  exit 1
}
command -v jq >/dev/null || { echo "$TEST: no jq: skipped"; exit 77; }
unshare --mount --map-root-user true 2>/dev/null || { echo "$TEST: no mount namespace: skipped"; exit 77; }
rm -rf "$work"
mkdir -p "$work/bin" "$work/state"
sed -e 's/@SITE_NAME@/north/' -e 's/@SITE_REVISION@/4/' \
  -e 's/@SITE_READER_LIST@/dock-1=10.0.0.1:7086 dock-2=10.0.0.2:7086 gate_3=10.0.0.3:7087 r4=10.0.0.4:7086 r5=10.0.0.5:7086/' \
  -e 's|@TAG_MONITOR_SITE_ACL@|/usr/share/tag-monitor/site/mosquitto.acl|' \
  "$source_dir/packaging/tag-monitor-site.in" >"$work/tag-monitor-site"
chmod +x "$work/tag-monitor-site"

# The stand-in systemctl: UNIT IS-ENABLED ACTIVESTATE SUBSTATE a line in
# $work/units; a unit not there is disabled and inactive (dead).
cat >"$work/bin/systemctl" <<'STUB'
#!/bin/sh
units=$(dirname "$0")/../units
unit=$(eval echo "\${$#}")
line=$(awk -v u="$unit" '$1 == u' "$units")
case " $* " in
*" is-enabled "*)
  answer=$(echo "$line" | awk '{ print $2 }')
  echo "${answer:-disabled}"
  [ "$answer" = enabled ]
  ;;
*" show "*)
  if [ -n "$line" ]; then echo "$line" | awk '{ print $3; print $4 }'; else printf 'inactive\ndead\n'; fi
  ;;
*) echo "systemctl stand-in: $*" >&2; exit 1 ;;
esac
STUB
chmod +x "$work/bin/systemctl"

status_of() {
  mkdir -p "$work/state/$1"
  printf '%s\n' "$2" >"$work/state/$1/status.json"
}
status_of dock-1 '{"state":"connected","time":"2026-12-18T01:02:13.000Z","since":"2026-12-18T01:00:00.500Z","reader":"dock-1","run":"a1","lines":120,"sightings":100,"reconnects":2,"attempts":0,"queued":0,"dropped":0,"refused":0,"clock_step_ms":0,"broker":"connected"}'
status_of dock-2 '{"state":"connect-failed","time":"2026-12-18T01:02:10.000Z","since":"2026-12-18T00:40:00.000Z","reader":"dock-2","run":"b2","lines":0,"sightings":0,"reconnects":0,"attempts":37,"queued":12,"dropped":3,"refused":0,"clock_step_ms":0,"broker":"connecting"}'
status_of r4 '{"state":"lost","time":"2026-12-18T01:02:11.000Z","since":"2026-12-18T01:01:00.000Z","reader":"r4","run":"d4","lines":9,"sightings":7,"reconnects":1,"attempts":2,"queued":5,"dropped":0,"refused":1,"clock_step_ms":0,"broker":"refused"}'
status_of r5 '{"state": "conn'

# The mount namespace: the fixtures are /var/lib/tag-monitor-mqtt, and
# /run/systemd/system says systemd runs.
run() {
  unshare --mount --map-root-user sh -c '
    mount -t tmpfs tmpfs /var/lib && mkdir /var/lib/tag-monitor-mqtt &&
    mount --bind "$1/state" /var/lib/tag-monitor-mqtt &&
    mount -t tmpfs tmpfs /run && mkdir -p /run/systemd/system &&
    shift && PATH="$0:$PATH" exec "$@"' "$work/bin" "$work" "$work/tag-monitor-site" "$@"
}

# Each case: the units' table (| between lines), => the output expected.
expect() {
  tr '|' '\n' <<<"$1" >"$work/units"
  local actual status=0
  actual=$(run status 2>&1) || status=$?
  [ "$status" = 0 ] && [ "$actual" = "$2" ] ||
    fail "units $1: expected
$2
got ($status)
$actual"
}

expect "tag-monitor-site.target enabled active active|tag-monitor-mqtt@dock-1.service disabled active running|tag-monitor-mqtt@dock-2.service disabled activating auto-restart|tag-monitor@gate_3.service enabled active running|tag-monitor-mqtt@r4.service enabled active running|tag-monitor@r5.service disabled failed failed" \
"site north, revision 4; tag-monitor-site.target: active (active), enabled
dock-1 10.0.0.1:7086
  bridge   tag-monitor-mqtt@dock-1.service: active (running), enabled (target)
  reader   connected since 2026-12-18T01:00:00.500Z, 2 reconnects (status of 2026-12-18T01:02:13.000Z)
  broker   connected; queued 0, dropped 0, refused 0; 120 lines, 100 sightings
dock-2 10.0.0.2:7086
  bridge   tag-monitor-mqtt@dock-2.service: activating (auto-restart), enabled (target)
  reader   unreachable since 2026-12-18T00:40:00.000Z, 37 attempts (status of 2026-12-18T01:02:10.000Z)
  broker   connecting; queued 12, dropped 3, refused 0; 0 lines, 0 sightings
gate_3 10.0.0.3:7087
  bridge   tag-monitor-mqtt@gate_3.service: inactive (dead), enabled (target)
  monitor  tag-monitor@gate_3.service: active (running), enabled
  reader   no status yet (/var/lib/tag-monitor-mqtt/gate_3/status.json: the bridge has not written it)
r4 10.0.0.4:7086
  bridge   tag-monitor-mqtt@r4.service: active (running), enabled
  reader   lost since 2026-12-18T01:01:00.000Z, 2 attempts (status of 2026-12-18T01:02:11.000Z)
  broker   refused; queued 5, dropped 0, refused 1; 9 lines, 7 sightings
r5 10.0.0.5:7086
  bridge   tag-monitor-mqtt@r5.service: inactive (dead), enabled (target)
  monitor  tag-monitor@r5.service: failed (failed), disabled
  reader   status unreadable (/var/lib/tag-monitor-mqtt/r5/status.json is not a bridge's status)"

# The target not enabled: a bridge is enabled only by its own link. The
# bridge's last will (no since, no time), a status of an older bridge
# without "broker", and one of a monitor that could not be started.
status_of dock-1 '{"state":"offline","reader":"dock-1","run":"a1"}'
status_of dock-2 '{"state":"ended","time":"2026-12-18T01:03:00.000Z","since":"2026-12-18T01:03:00.000Z","reader":"dock-2","run":"b3","lines":0,"sightings":0,"reconnects":0,"attempts":1,"queued":0,"dropped":0,"refused":0,"clock_step_ms":0,"exit_status":127}'
status_of gate_3 '{"state":"connecting","time":"2026-12-18T01:03:01.000Z","since":"2026-12-18T01:03:00.000Z","reader":"gate_3","run":"c3","lines":0,"sightings":0,"reconnects":0,"attempts":0,"queued":0,"dropped":0,"refused":0,"clock_step_ms":0}'
status_of r5 '[1, 2]'
expect "tag-monitor-site.target disabled inactive dead|tag-monitor-mqtt@dock-2.service enabled failed failed" \
"site north, revision 4; tag-monitor-site.target: inactive (dead), disabled
dock-1 10.0.0.1:7086
  bridge   tag-monitor-mqtt@dock-1.service: inactive (dead), disabled
  reader   offline: the bridge stopped
  broker   unknown; queued ?, dropped ?, refused ?; ? lines, ? sightings
dock-2 10.0.0.2:7086
  bridge   tag-monitor-mqtt@dock-2.service: failed (failed), enabled
  reader   ended since 2026-12-18T01:03:00.000Z: the monitor could not be started (status 127) (status of 2026-12-18T01:03:00.000Z)
  broker   unknown; queued 0, dropped 0, refused 0; 0 lines, 0 sightings
gate_3 10.0.0.3:7087
  bridge   tag-monitor-mqtt@gate_3.service: inactive (dead), disabled
  reader   connecting since 2026-12-18T01:03:00.000Z (status of 2026-12-18T01:03:01.000Z)
  broker   unknown; queued 0, dropped 0, refused 0; 0 lines, 0 sightings
r4 10.0.0.4:7086
  bridge   tag-monitor-mqtt@r4.service: inactive (dead), disabled
  reader   lost since 2026-12-18T01:01:00.000Z, 2 attempts (status of 2026-12-18T01:02:11.000Z)
  broker   refused; queued 5, dropped 0, refused 1; 9 lines, 7 sightings
r5 10.0.0.5:7086
  bridge   tag-monitor-mqtt@r5.service: inactive (dead), disabled
  reader   status unreadable (/var/lib/tag-monitor-mqtt/r5/status.json is not a bridge's status)"

# A misspelt command is named before the usage.
status=0
actual=$("$work/tag-monitor-site" stauts 2>&1) || status=$?
expected="tag-monitor-site: unknown command 'stauts'
usage: tag-monitor-site [status | readers | acl | zones [SITE-FILE...]]"
[ "$status" = 2 ] && [ "$actual" = "$expected" ] || fail "tag-monitor-site stauts: ($status) $actual"
echo "$TEST: ok"
