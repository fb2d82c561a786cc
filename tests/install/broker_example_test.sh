#!/usr/bin/env bash
# The broker examples of the live view, run in a real mosquitto (in a network
# namespace of its own: tests/CMakeLists.txt wraps it in private_loopback.sh):
#  - the served folder, made by tag-monitor-web-update from the page and the
#    settings under /etc, holds only the page: a dotfile or dpkg's copy of a
#    changed settings file beside it is not served (HTTP 404);
#  - a broker of its own (tag-monitor-web.conf) as docs/deploying.md sets it
#    up: no anonymous client; each box's block applied with
#    tag-monitor-broker-acl (its reload through a systemctl stand-in), which
#    removes the box's entries from before blocks; each reader's account
#    writes its own reader's topics and no other's; the page's account only
#    reads; revision 2 of a box without a reader replaces its block: the
#    removed reader's topics refused, the others' accepted, the other site's
#    block and the operator's lines as they were; a block that is not a
#    site's whole, well-formed block changes nothing; no account the examples
#    create takes over a reader's session (its client id); docs/deploying.md's
#    mosquitto_sub and mosquitto_pub -r -n with the operators' account; the
#    site inventory's account reads each reader's events, status, present
#    pages and sightings and no other of its topics, writes the site's
#    topics and no reader's, and no reader's account writes the site's;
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
for user in tag-monitor-view tag-monitor-admin tag-monitor-inventory tag-monitor-site-north; do
  mosquitto_passwd -b "$passwd" "$user" "pw-$user"
done
# The example's entries, an operator's own, and the north box's from before
# sites had blocks: one account for the box, which the first block removes.
cat "$source_dir/web/mosquitto/tag-monitor-web.acl" - >"$acl" <<'ACL'

# The operator's own lines.
user tag-monitor-audit
topic read tag-monitor/+/status

user tag-monitor-site-north
topic write tag-monitor/dock-1/#
topic write tag-monitor/dock-2/#
ACL
sed -e "s|^password_file .*|password_file $passwd|" -e "s|^acl_file .*|acl_file $acl|" \
  -e "s|^http_dir .*|http_dir $served|" "$source_dir/web/mosquitto/tag-monitor-web.conf.in" >"$work/own.conf"
echo "persistence_location $work/" >>"$work/own.conf"
grep -v '^#' "$work/own.conf" | grep -q '@' && fail "the example has a setting this test does not fill in: $(grep '@' "$work/own.conf")"
cp "$acl" "$work/acl.first"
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

step "each box's block applied with tag-monitor-broker-acl"
# systemctl reload mosquitto, as Debian's unit does it: SIGHUP. Each reload
# is logged; the test waits for the log line before it counts on the change.
mkdir -p "$work/bin"
cat >"$work/bin/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>"$work/systemctl.calls"
[ "\$*" = "reload mosquitto" ] && kill -HUP "\$(cat "$work/broker.pid")"
STUB
chmod +x "$work/bin/systemctl"
echo "$broker_pid" >"$work/broker.pid"
: >"$work/systemctl.calls"
# A site's block as its package writes it (packaging/site.acl.in): an account
# per reader, each writing its reader's topics.
site_block() {
  local site=$1 revision=$2 entries="" reader block
  shift 2
  for reader in "$@"; do
    entries+="user tag-monitor-site-$site/$reader"$'\n'"topic write tag-monitor/$reader/#"$'\n'
  done
  block=$(<"$source_dir/packaging/site.acl.in")
  block=${block//@SITE_NAME@/$site}
  block=${block//@SITE_REVISION@/$revision}
  block=${block//@SITE_ACL_ENTRIES@/$entries}
  sed 's/@[A-Z_]*@/X/g' <<<"$block"
}
# The box's one password, as in its /etc/tag-monitor/mqtt-password.
box_password() {
  echo "pw-$1" >"$work/$1.password"
  echo "$work/$1.password"
}
reloads=0
reloaded() {
  reloads=$((reloads + 1))
  for _ in $(seq 100); do
    [ "$(grep -c 'Reloading config' "$work/mosquitto.log")" -ge $reloads ] && return
    sleep 0.05
  done
  fail "mosquitto was not reloaded within 5 s (systemctl calls: $(cat "$work/systemctl.calls"))"
}
apply_block() {
  local site=$1 output
  shift
  output=$(site_block "$site" "$@" | PATH=$work/bin:$PATH sh "$source_dir/web/mosquitto/tag-monitor-broker-acl.in" \
    --acl "$acl" --passwd "$passwd" --password-file "$(box_password "$site")" 2>&1) ||
    fail "tag-monitor-broker-acl for $site: $output"
  reloaded
}
# Publishes as reader READER's account of SITE.
publish_as() {
  local site=$1 reader=$2
  shift 2
  mosquitto_pub -h 127.0.0.1 -u "tag-monitor-site-$site/$reader" -P "pw-$site" -q 1 "$@"
}
apply_block south 1 gate-3
apply_block north 1 dock-1 dock-2
[ "$(grep -c . "$work/systemctl.calls")" = 2 ] && ! grep -qvxF "systemctl reload mosquitto" "$work/systemctl.calls" ||
  fail "systemctl calls: $(cat "$work/systemctl.calls")"
# The example's and the operator's lines are as they were, the box's lines
# from before blocks gone.
[ "$(sed '/^# tag-monitor-site .* begin/,/^# tag-monitor-site .* end$/d; /^$/d' "$acl")" = \
  "$(sed '/^$/d; /^user tag-monitor-site-north$/,$d' "$work/acl.first")" ] ||
  fail "the lines outside the blocks changed: $(cat "$acl")"
grep -q "^tag-monitor-site-north:" "$passwd" && fail "the box's account from before blocks is still in the password file"
publish_as north dock-1 -r -t tag-monitor/dock-1/status -m north-dock-1
publish tag-monitor-site-north -r -t tag-monitor/dock-1/status -m old-account 2>/dev/null || true
publish_as north dock-2 -r -t tag-monitor/dock-2/status -m north-dock-2
publish_as south gate-3 -r -t tag-monitor/gate-3/status -m south-gate-3
# Another box's reader, another reader of the same box: the broker takes the
# message (MQTT 3.1.1 has no way to refuse it) and passes it to no one.
publish_as south gate-3 -r -t tag-monitor/dock-1/status -m south-overwrites || true
publish_as north dock-2 -r -t tag-monitor/dock-1/status -m dock-2-overwrites || true
publish tag-monitor-view -r -t tag-monitor/dock-1/status -m view-overwrites || true
[ "$(retained tag-monitor-admin tag-monitor/dock-1/status)" = north-dock-1 ] ||
  fail "dock-1's status is '$(retained tag-monitor-admin tag-monitor/dock-1/status)': another account overwrote it"
[ "$(retained tag-monitor-view tag-monitor/gate-3/status)" = south-gate-3 ] || fail "the page's account cannot read"
[ "$(retained tag-monitor-view tag-monitor/dock-2/status)" = north-dock-2 ] || fail "dock-2's account cannot write"

step "the site inventory's account: the readers' topics it needs, the site's alone"
# TOPIC (under tag-monitor/gate-9/, a reader of no block) and whether the
# inventory may read it; each retained by the operators' account.
while read -r topic readable; do
  publish tag-monitor-admin -r -t "tag-monitor/gate-9/$topic" -m "admin-$topic"
  seen=$(retained tag-monitor-inventory "tag-monitor/gate-9/$topic")
  if [ "$readable" = yes ]; then
    [ "$seen" = "admin-$topic" ] || fail "the inventory cannot read gate-9/$topic: '$seen'"
  else
    [ -z "$seen" ] || fail "the inventory may read gate-9/$topic"
  fi
done <<'TOPICS'
events yes
status yes
present yes
present/3 yes
sightings yes
frames no
settings no
TOPICS
publish tag-monitor-inventory -r -t tag-monitor/site/status -m inventory-status
[ "$(retained tag-monitor-admin tag-monitor/site/status)" = inventory-status ] ||
  fail "the inventory cannot write tag-monitor/site/status"
publish tag-monitor-inventory -r -t tag-monitor/gate-9/status -m inventory-overwrites || true
publish_as north dock-1 -r -t tag-monitor/site/status -m dock-1-overwrites || true
publish tag-monitor-view -r -t tag-monitor/site/status -m view-overwrites || true
[ "$(retained tag-monitor-admin tag-monitor/gate-9/status)" = admin-status ] ||
  fail "the inventory overwrote a reader's status"
[ "$(retained tag-monitor-admin tag-monitor/site/status)" = inventory-status ] ||
  fail "another account overwrote the site's status: '$(retained tag-monitor-admin tag-monitor/site/status)'"

step "the page's account: what the page shows, its questions, its own answers"
# TOPIC (under tag-monitor/) and whether the page's account may read it; each
# retained by the operators' account.
while read -r topic readable; do
  publish tag-monitor-admin -r -t "tag-monitor/$topic" -m "admin-$topic"
  seen=$(retained tag-monitor-view "tag-monitor/$topic")
  if [ "$readable" = yes ]; then
    [ "$seen" = "admin-$topic" ] || fail "the page's account cannot read $topic: '$seen'"
  else
    [ -z "$seen" ] || fail "the page's account may read $topic"
  fi
done <<'TOPICS'
gate-9/events yes
gate-9/present yes
gate-9/present/7 yes
gate-9/sightings yes
site/events yes
gate-9/frames no
gate-9/settings no
site/answers/tag-monitor-view/page-1 yes
site/answers/tag-monitor-admin/shell no
site/answers/tag-monitor-inventory/x no
site/query no
TOPICS
# It asks: the inventory reads the question. It writes nothing else, not even
# an answer to itself.
publish tag-monitor-view -r -t tag-monitor/site/query -m view-question
[ "$(retained tag-monitor-inventory tag-monitor/site/query)" = view-question ] ||
  fail "the inventory cannot read the page's question"
publish tag-monitor-view -r -t tag-monitor/site/answers/tag-monitor-view/page-1 -m view-overwrites || true
publish tag-monitor-view -r -t tag-monitor/gate-9/events -m view-overwrites || true
[ "$(retained tag-monitor-admin tag-monitor/site/answers/tag-monitor-view/page-1)" = \
  admin-site/answers/tag-monitor-view/page-1 ] || fail "the page's account wrote an answer"
[ "$(retained tag-monitor-admin tag-monitor/gate-9/events)" = admin-gate-9/events ] ||
  fail "the page's account wrote a reader's events"
# The inventory answers under site/answers/.
publish tag-monitor-inventory -r -t tag-monitor/site/answers/tag-monitor-view/page-1 -m inventory-answer
[ "$(retained tag-monitor-view tag-monitor/site/answers/tag-monitor-view/page-1)" = inventory-answer ] ||
  fail "the inventory cannot answer the page"
for topic in site/query site/answers/tag-monitor-view/page-1 site/answers/tag-monitor-admin/shell \
  site/answers/tag-monitor-inventory/x gate-9/events gate-9/present gate-9/present/7 gate-9/sightings \
  site/events gate-9/frames gate-9/settings; do
  publish tag-monitor-admin -r -t "tag-monitor/$topic" -n
done

step "no account takes over a reader's session"
# Each reader's session as its bridge holds it: its account, asking for the
# bridge's client id (PREFIX/NAME), with the bridge's will. A session taken
# over ends with the will published: the reader shown offline.
# mosquitto_pub -l stays connected while its input is open.
mkfifo "$work/session-input"
exec 7<>"$work/session-input"
# Connections of USER that the broker logged.
connections() {
  grep -cF "u'$1')" "$work/mosquitto.log" || true
}
sessions=()
for reader in dock-1 dock-2; do
  publish_as north "$reader" -r -t "tag-monitor/$reader/status" -m online
  before=$(connections "tag-monitor-site-north/$reader")
  mosquitto_pub -h 127.0.0.1 -u "tag-monitor-site-north/$reader" -P pw-north -i "tag-monitor/$reader" \
    --will-topic "tag-monitor/$reader/status" --will-payload offline --will-retain --will-qos 1 \
    -l -t "tag-monitor/$reader/session" <"$work/session-input" >/dev/null 2>&1 &
  sessions+=($!)
  for _ in $(seq 100); do
    [ "$(connections "tag-monitor-site-north/$reader")" -gt "$before" ] && continue 2
    sleep 0.05
  done
  fail "$reader's session did not connect within 5 s"
done
# Two readers of one box hold their sessions at once.
for reader in dock-1 dock-2; do
  status=$(retained tag-monitor-admin "tag-monitor/$reader/status")
  [ "$status" = online ] || fail "$reader's session was taken over by the other reader's: its status is '$status'"
done
# Every other account the examples create, asking for the client id dock-1's
# session asked for and the one the broker gave it: another box's reader, the
# same box's other reader, the page's account, the operators'.
for user in tag-monitor-site-south/gate-3 tag-monitor-site-north/dock-2 tag-monitor-view tag-monitor-admin; do
  case $user in
  tag-monitor-site-south/*) password=pw-south ;;
  tag-monitor-site-north/*) password=pw-north ;;
  *) password=pw-$user ;;
  esac
  for id in tag-monitor/dock-1 tag-monitor-site-north/dock-1; do
    mosquitto_pub -h 127.0.0.1 -u "$user" -P "$password" -i "$id" -q 1 -t tag-monitor/dock-1/probe -m x \
      2>/dev/null || true
  done
done
sleep 0.5
status=$(retained tag-monitor-admin tag-monitor/dock-1/status)
[ "$status" = online ] || fail "another account took dock-1's session over: its status is '$status'"
kill -0 "${sessions[0]}" 2>/dev/null || fail "dock-1's session ended"
for session in "${sessions[@]}"; do
  kill "$session" 2>/dev/null || true
  wait "$session" 2>/dev/null || true
done
exec 7>&-

step "revision 2 of north without dock-2 replaces its block"
# The file without north's block, to compare with the same after revision 2.
others() {
  sed '/^# tag-monitor-site north begin/,/^# tag-monitor-site north end$/d' "$acl"
}
before=$(others)
dock_2_status=$(retained tag-monitor-admin tag-monitor/dock-2/status)
apply_block north 2 dock-1
[ "$(others)" = "$before" ] || fail "the ACL changed outside north's block: $(diff <(echo "$before") <(others))"
[ "$(grep -c '^# tag-monitor-site north begin' "$acl")" = 1 ] || fail "north has more than one block: $(cat "$acl")"
grep -qx "# tag-monitor-site north begin (revision 2)" "$acl" || fail "north's block is not revision 2's: $(cat "$acl")"
grep -q "^tag-monitor-site-north/dock-2:" "$passwd" && fail "dock-2's account is still in the password file"
publish_as north dock-2 -r -t tag-monitor/dock-2/status -m removed-writes 2>/dev/null &&
  fail "the removed reader's account may still connect"
# Its account given back by hand: the ACL alone refuses it dock-2's topics.
mosquitto_passwd -b "$passwd" tag-monitor-site-north/dock-2 pw-north
kill -HUP "$broker_pid"
reloaded
publish_as north dock-2 -r -t tag-monitor/dock-2/status -m removed-writes || fail "dock-2's account given back cannot connect"
[ "$(retained tag-monitor-admin tag-monitor/dock-2/status)" = "$dock_2_status" ] ||
  fail "the removed reader dock-2 still writes its topics: '$(retained tag-monitor-admin tag-monitor/dock-2/status)'"
publish_as north dock-1 -r -t tag-monitor/dock-1/status -m north-dock-1-rev2
[ "$(retained tag-monitor-admin tag-monitor/dock-1/status)" = north-dock-1-rev2 ] || fail "dock-1 may no longer write"
publish_as south gate-3 -r -t tag-monitor/gate-3/status -m south-gate-3-rev2
[ "$(retained tag-monitor-admin tag-monitor/gate-3/status)" = south-gate-3-rev2 ] || fail "south may no longer write"

step "a block that is not a site's whole, well-formed block changes nothing"
whole=$(site_block east 1 door-1)
cp "$acl" "$work/acl.before"
cp "$passwd" "$work/passwd.before"
: >"$work/systemctl.calls"
while IFS='|' read -r why block; do
  output=$(printf '%b' "$block" | PATH=$work/bin:$PATH sh "$source_dir/web/mosquitto/tag-monitor-broker-acl.in" \
    --acl "$acl" --passwd "$passwd" --password-file "$(box_password east)" 2>&1) &&
    fail "$why: tag-monitor-broker-acl took it: $output"
  grep -q "^tag-monitor-broker-acl: " <<<"$output" || fail "$why: no message: $output"
  cmp -s "$acl" "$work/acl.before" && cmp -s "$passwd" "$work/passwd.before" || fail "$why: the files changed"
  [ -s "$work/systemctl.calls" ] && fail "$why: mosquitto was reloaded"
  true
done <<CASES
empty|
no end line (cut short)|$(head -n -1 <<<"$whole" | sed -z 's/\n/\\n/g')
another site's account|# tag-monitor-site east begin\nuser tag-monitor-site-north/dock-1\ntopic write tag-monitor/dock-1/#\n# tag-monitor-site east end\n
another reader's topic|# tag-monitor-site east begin\nuser tag-monitor-site-east/door-1\ntopic write tag-monitor/dock-1/#\n# tag-monitor-site east end\n
a wildcard above the reader|# tag-monitor-site east begin\nuser tag-monitor-site-east/door-1\ntopic write +/door-1/#\n# tag-monitor-site east end\n
more than writing|# tag-monitor-site east begin\nuser tag-monitor-site-east/door-1\ntopic readwrite tag-monitor/door-1/#\n# tag-monitor-site east end\n
a pattern|# tag-monitor-site east begin\npattern write tag-monitor/%u/#\n# tag-monitor-site east end\n
the operators' account|# tag-monitor-site east begin\nuser tag-monitor-admin\ntopic write tag-monitor/door-1/#\n# tag-monitor-site east end\n
lines after the end|$(sed -z 's/\n/\\n/g' <<<"$whole")user tag-monitor-admin\n
another site's reader|# tag-monitor-site east begin\nuser tag-monitor-site-east/gate-3\ntopic write tag-monitor/gate-3/#\n# tag-monitor-site east end\n
CASES


# docs/deploying.md's commands, with the operators' account.
out=$(mosquitto_sub -h 127.0.0.1 -u tag-monitor-admin -P pw-tag-monitor-admin -t 'tag-monitor/#' -v -W 2 \
  --retained-only 2>&1 || true)
grep -qxF "tag-monitor/dock-1/status north-dock-1-rev2" <<<"$out" || fail "docs/deploying.md's mosquitto_sub got: $out"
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
