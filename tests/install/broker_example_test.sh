#!/usr/bin/env bash
# The broker examples of the live view, run in a real mosquitto (in a network
# namespace of its own: tests/CMakeLists.txt wraps it in private_loopback.sh):
#  - the served folder, made by tag-monitor-web-update from the page and the
#    settings under /etc, holds only the page: a dotfile or dpkg's copy of a
#    changed settings file beside it is not served (HTTP 404);
#  - a broker of its own (tag-monitor-web.conf) as docs/deploying.md sets it up: no
#    anonymous client; docs/deploying.md's mosquitto_sub and mosquitto_pub -r -n with
#    the operators' account; each box writes its own readers' topics and no
#    other's; the page's account only reads;
#  - an existing broker with a listener on 1883 and anonymous clients, joined
#    with tag-monitor-web-existing.conf: it starts, its anonymous clients keep
#    working, and it serves the page.
#   broker_example_test.sh SOURCE_DIR
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

fail() {
  echo "broker_example_test: FAILED: $*" >&2
  exit 1
}
step() {
  echo "broker_example_test: $*"
}
for tool in mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd curl; do
  if ! command -v "$tool" >/dev/null; then
    [ "${CI:-}" = true ] && fail "$tool is not installed (CI installs it: scripts/deps.sh)"
    echo "broker_example_test: skipped: $tool is not installed" >&2
    exit 77
  fi
done

source_dir=$1
work=$(mktemp -d)
broker_pid=""
stop_broker() {
  if [ -n "$broker_pid" ]; then
    kill "$broker_pid" 2>/dev/null || true
    wait "$broker_pid" 2>/dev/null || true
    broker_pid=""
  fi
}
trap 'stop_broker; rm -rf "$work"' EXIT

# Starts mosquitto with CONF and waits (bounded) for the ports named.
start_broker() {
  local conf=$1
  shift
  [ "$(id -u)" -eq 0 ] && echo "user root" >>"$conf"
  mosquitto -c "$conf" >"$work/mosquitto.log" 2>&1 &
  broker_pid=$!
  for port in "$@"; do
    for _ in $(seq 100); do
      kill -0 "$broker_pid" 2>/dev/null || fail "mosquitto ended: $(tail -5 "$work/mosquitto.log")"
      (exec 3<>"/dev/tcp/127.0.0.1/$port") 2>/dev/null && continue 2
      sleep 0.05
    done
    fail "mosquitto does not listen on port $port within 5 s: $(tail -5 "$work/mosquitto.log")"
  done
}
http_status() {
  curl --path-as-is -s -o /dev/null -w '%{http_code}' --max-time 5 "http://127.0.0.1:9001$1"
}
# The retained payload of TOPIC as USER sees it, or nothing.
retained() {
  local user=$1 topic=$2
  mosquitto_sub -h 127.0.0.1 -u "$user" -P "pw-$user" -t "$topic" -C 1 -W 2 --retained-only 2>/dev/null || true
}
publish() {
  local user=$1
  shift
  mosquitto_pub -h 127.0.0.1 -u "$user" -P "pw-$user" -q 1 "$@"
}

step "the served folder holds the page and its settings only"
page=$work/share/web etc=$work/etc served=$work/var/lib/tag-monitor/web
mkdir -p "$page/vendor" "$etc"
for file in index.html style.css favicon.svg model.js view.js vendor/mqtt.min.js vendor/mqtt.LICENSE.md; do
  cp "$source_dir/web/$file" "$page/$file"
done
cp "$source_dir/web/settings.js" "$etc/live-view.js"
# What dpkg and editors leave beside a changed settings file, and a leftover
# in the served folder from before.
echo "self.OLD = 1;" >"$etc/live-view.js.dpkg-old"
echo "secret" >"$etc/.hidden"
mkdir -p "$served"
echo "secret" >"$served/.hidden"
echo "self.OLD = 1;" >"$served/settings.js.dpkg-old"
sed -e "s|@TAG_MONITOR_WEB_PAGE_DIR@|$page|" -e "s|@TAG_MONITOR_WEB_SETTINGS@|$etc/live-view.js|" \
  -e "s|@TAG_MONITOR_SERVED_DIR@|$served|" "$source_dir/web/tag-monitor-web-update.in" >"$work/update"
sh "$work/update"
expected=$(printf '%s\n' favicon.svg index.html model.js settings.js style.css vendor vendor/mqtt.LICENSE.md \
  vendor/mqtt.min.js view.js)
actual=$(cd "$served" && find . -mindepth 1 | sed 's|^\./||' | sort)
[ "$actual" = "$expected" ] || fail "the served folder holds: $(tr '\n' ' ' <<<"$actual")"
cmp -s "$etc/live-view.js" "$served/settings.js" || fail "settings.js is not the settings under /etc"
[ -z "$(find "$work/var/lib/tag-monitor" -mindepth 1 -maxdepth 1 ! -name web)" ] ||
  fail "tag-monitor-web-update left: $(ls -A "$work/var/lib/tag-monitor")"

step "a broker of its own: tag-monitor-web.conf"
passwd=$work/tag-monitor.passwd acl=$work/tag-monitor.acl
: >"$passwd"
chmod 0600 "$passwd"
for user in tag-monitor-view tag-monitor-admin tag-monitor-site-north tag-monitor-site-south; do
  mosquitto_passwd -b "$passwd" "$user" "pw-$user"
done
# The example's entries, then each box's as its site package writes them.
cat "$source_dir/web/mosquitto/tag-monitor-web.acl" - >"$acl" <<'ACL'
user tag-monitor-site-north
topic write tag-monitor/dock-1/#
topic write tag-monitor/dock-2/#

user tag-monitor-site-south
topic write tag-monitor/gate-3/#
ACL
sed -e "s|^password_file .*|password_file $passwd|" -e "s|^acl_file .*|acl_file $acl|" \
  -e "s|^http_dir .*|http_dir $served|" "$source_dir/web/mosquitto/tag-monitor-web.conf.in" >"$work/own.conf"
echo "persistence_location $work/" >>"$work/own.conf"
grep -v '^#' "$work/own.conf" | grep -q '@' && fail "the example has a setting this test does not fill in: $(grep '@' "$work/own.conf")"
start_broker "$work/own.conf" 1883 9001

for path in / /settings.js /vendor/mqtt.min.js; do
  [ "$(http_status "$path")" = 200 ] || fail "GET $path: $(http_status "$path"), not 200"
done
for path in /.hidden /settings.js.dpkg-old /live-view.js.dpkg-old /settings.js.dpkg-dist /../etc/.hidden; do
  status=$(http_status "$path")
  [ "$status" = 404 ] || fail "GET $path: $status, not 404"
done

mosquitto_pub -h 127.0.0.1 -q 1 -t tag-monitor/dock-1/status -m anonymous 2>/dev/null &&
  fail "an anonymous client may publish"
publish tag-monitor-site-north -r -t tag-monitor/dock-1/status -m north-dock-1
publish tag-monitor-site-south -r -t tag-monitor/gate-3/status -m south-gate-3
# Another box's reader: the broker takes the message (MQTT 3.1.1 has no way
# to refuse it) and passes it to no one.
publish tag-monitor-site-south -r -t tag-monitor/dock-1/status -m south-overwrites || true
publish tag-monitor-view -r -t tag-monitor/dock-1/status -m view-overwrites || true
[ "$(retained tag-monitor-admin tag-monitor/dock-1/status)" = north-dock-1 ] ||
  fail "dock-1's status is '$(retained tag-monitor-admin tag-monitor/dock-1/status)': another account overwrote it"
[ "$(retained tag-monitor-view tag-monitor/gate-3/status)" = south-gate-3 ] || fail "the page's account cannot read"

# docs/deploying.md's commands, with the operators' account.
out=$(mosquitto_sub -h 127.0.0.1 -u tag-monitor-admin -P pw-tag-monitor-admin -t 'tag-monitor/#' -v -W 2 \
  --retained-only 2>&1 || true)
grep -qxF "tag-monitor/dock-1/status north-dock-1" <<<"$out" || fail "docs/deploying.md's mosquitto_sub got: $out"
mosquitto_pub -h 127.0.0.1 -u tag-monitor-admin -P pw-tag-monitor-admin -r -n -t tag-monitor/gate-3/status
[ -z "$(retained tag-monitor-admin tag-monitor/gate-3/status)" ] || fail "mosquitto_pub -r -n did not clear it"
stop_broker

step "an existing broker with 1883 and anonymous clients, joined with tag-monitor-web-existing.conf"
mkdir -p "$work/conf.d"
sed -e "s|^http_dir .*|http_dir $served|" "$source_dir/web/mosquitto/tag-monitor-web-existing.conf.in" \
  >"$work/conf.d/tag-monitor-web-existing.conf"
grep -v '^#' "$work/conf.d/tag-monitor-web-existing.conf" | grep -q '@' && fail "the example has a setting this test does not fill in"
printf '%s\n' "listener 1883" "allow_anonymous true" "include_dir $work/conf.d" >"$work/existing.conf"
start_broker "$work/existing.conf" 1883 9001
mosquitto_pub -h 127.0.0.1 -q 1 -r -t other/topic -m still-here || fail "an anonymous client may no longer publish"
[ "$(mosquitto_sub -h 127.0.0.1 -t other/topic -C 1 -W 2 2>/dev/null)" = still-here ] ||
  fail "an anonymous client may no longer subscribe"
[ "$(http_status /)" = 200 ] || fail "the joined broker does not serve the page"
[ "$(http_status /.hidden)" = 404 ] || fail "the joined broker serves /.hidden"
stop_broker
step "ok"
