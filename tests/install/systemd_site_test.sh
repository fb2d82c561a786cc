#!/usr/bin/env bash
# The example site's packages on a box that runs systemd, as an operator
# meets them (docs/deploying.md, "Sites and boxes"), as root on this machine (CI runs it):
# mmdebstrap makes a Debian root, systemd-nspawn boots it with a network of
# its own (lo only), and the test drives it from outside through nsenter into
# the container's namespaces, where the box's broker (mosquitto, set up as
# docs/deploying.md, "The broker's box", sets up a broker of the site's own) and a reader-sim at
# each reader's address run. In the booted box:
#  - the boot leaves no unit failed;
#  - apt-get installs the site's packages from a local folder (offline: their
#    dependencies are in the root, read from the packages' Depends);
#  - systemctl enable --now tag-monitor-site.target starts every reader's
#    bridge; tag-monitor-site status shows them running, enabled by the
#    target, and their readers' state from the bridges' status files; each
#    reader's retained status is connected and its present pages hold the
#    simulated tags;
#  - a reader stopped and started again: the bridge's journal names it once
#    lost and once back (after every attempt the status counted), the status
#    goes lost and back to connected, the tags stay in the present pages
#    (with lost_since) and no departure is published meanwhile;
#  - the broker's accounts and rights: each reader its own account, the
#    box's ACL block applied on the broker with tag-monitor-broker-acl and
#    the box's password (docs/deploying.md, "Adding a box"), each bridge connected with
#    its reader's account as its client id;
#  - revision 2 (a reader added, one removed): its ACL block applied from
#    the package first, then installed over revision 1 with apt (docs/deploying.md, "A
#    new revision"): the added reader's bridge runs and publishes, the
#    removed one's units, account, rights and settings are gone, the others
#    restarted once, the changed settings kept;
#  - tag-monitor-web purged: its link leaves mosquitto's conf.d and the
#    running mosquitto is restarted without it; the site purged: nothing of
#    it left, mosquitto still starts, no unit failed.
# On a failure the box's journal is printed.
#   tests/install/systemd_site_test.sh [REVISION-1.deb... [-- REVISION-2.deb...]]
# Revision 1's packages are those `scripts/package.sh packaging/example.site`
# prints (built here when none are given); revision 2's are built from the
# same site file with gate_3 removed and dock-4 added, into the same folder
# (build-package/ARCH/warehouse-3 then holds revision 2), unless given.
# The host needs no running systemd: nspawn runs in a mount namespace of its
# own with a fresh /run, where it keeps its runtime files, so nothing of it
# stays on this machine; --keep-unit and --register=no keep it off a system
# bus the host may not have.
# Environment:
#   SYSTEMD_SITE_ROOT=FILE.tar  the root made by mmdebstrap, kept in FILE.tar
#     and used again when it exists (to iterate quickly by hand; CI makes it
#     afresh each run). Off by default.
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH=$PATH:/usr/sbin:/sbin

TEST=systemd_site_test
. tests/install/lib.sh

[ "$(id -u)" -eq 0 ] || fail "boots a container: run it as root"
tools=(systemd-nspawn nsenter unshare jq dpkg-deb)
[ -n "${SYSTEMD_SITE_ROOT:-}" ] && [ -f "$SYSTEMD_SITE_ROOT" ] || tools+=(mmdebstrap)
for tool in "${tools[@]}"; do
  if ! command -v "$tool" >/dev/null; then
    [ "${CI:-}" = true ] && fail "$tool is not installed (CI installs it: .ci/run's scripts/deps.sh line)"
    echo "$TEST: skipped: $tool is not installed (packages mmdebstrap, systemd-container, jq)" >&2
    exit 77
  fi
done

site_file=packaging/example.site
site=warehouse-3 package=tag-monitor-site-warehouse-3
admin_password=pw-admin view_password=pw-view box_password=pw-box
# Reader NAME's broker account.
account() {
  echo "tag-monitor-site-$site/$1"
}
# The box's one account up to 1.1.0-3, which the broker here never has.
old_account=tag-monitor-site-$site
# Revision 2: gate_3 removed, dock-4 added.
added=dock-4 added_address=192.168.1.204:7086 removed=gate_3

# Waits up to SECONDS for COMMAND to succeed, else fails saying WHAT.
wait_for() {
  local what=$1 seconds=$2
  shift 2
  local deadline=$((SECONDS + seconds))
  until "$@"; do
    [ $SECONDS -lt $deadline ] || fail "$what: not within $seconds s"
    sleep 0.5
  done
}

# The background processes: the root's maker, nspawn, and the box's PID 1.
root_maker=""
nspawn=""
leader=""
# COMMAND run in the box as root, with a plain environment.
box() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}
stop_box() {
  [ -n "$nspawn" ] || return 0
  # SIGTERM asks nspawn to shut the box down; bounded, then SIGKILL.
  kill "$nspawn" 2>/dev/null || true
  for _ in $(seq 40); do
    kill -0 "$nspawn" 2>/dev/null || break
    sleep 0.5
  done
  kill -KILL "$nspawn" 2>/dev/null || true
  wait "$nspawn" 2>/dev/null || true
  nspawn=""
}
on_exit() {
  local status=$?
  if [ "$status" -ne 0 ] && [ -n "$leader" ] && kill -0 "$leader" 2>/dev/null; then
    echo "$TEST: the box's journal (last 300 lines):" >&2
    box journalctl -b --no-pager -n 300 >&2 || true
  elif [ "$status" -ne 0 ] && [ -f "$work/console.log" ]; then
    echo "$TEST: the box's console:" >&2
    tail -50 "$work/console.log" >&2
  fi
  if [ -n "$root_maker" ] && kill -0 "$root_maker" 2>/dev/null; then
    pkill -TERM -P "$root_maker" || true
    kill "$root_maker" 2>/dev/null || true
    wait "$root_maker" 2>/dev/null || true
  fi
  stop_box
  cleanup
}
trap on_exit EXIT

# --- The packages: revision 1 given or built, revision 2 built. ---
rev1_dir=$work/rev1 rev2_dir=$work/rev2
mkdir -p "$rev1_dir" "$rev2_dir"
build_site() {
  scripts/package.sh "$1" 2>"$work/build.log" ||
    fail "scripts/package.sh $1 does not build: $(tail -20 "$work/build.log")"
}

# The root is made while the packages build; the packages' dependencies are
# known only once built, so the root has the ones these sources link with
# (dpkg-shlibdeps' names on Debian 12) and is checked against the packages'
# Depends below.
root=$work/root
# procps: mosquitto.service reloads with /bin/kill. jq: the site package
# depends on it (tag-monitor-site status reads the bridges' status files).
base_packages=systemd,systemd-sysv,dbus,procps,mosquitto,mosquitto-clients,iproute2,jq
shlib_packages=libc6,libgcc-s1,libstdc++6,libmosquitto1,libsqlite3-0
suite=$(. /etc/os-release && echo "$VERSION_CODENAME")
make_root() {
  local started=$SECONDS
  if [ -n "${SYSTEMD_SITE_ROOT:-}" ] && [ -f "$SYSTEMD_SITE_ROOT" ]; then
    echo "$TEST: the root from $SYSTEMD_SITE_ROOT"
  elif [ -n "${SYSTEMD_SITE_ROOT:-}" ]; then
    mmdebstrap --variant=minbase --include="$base_packages,$shlib_packages" "$suite" "$SYSTEMD_SITE_ROOT"
  else
    mmdebstrap --variant=minbase --include="$base_packages,$shlib_packages" "$suite" "$work/root.tar"
  fi
  mkdir -p "$root"
  tar -C "$root" -xf "${SYSTEMD_SITE_ROOT:-$work/root.tar}"
  rm -f "$work/root.tar"
  echo "$TEST: the root took $((SECONDS - started)) s"
}
step "making the box's root with mmdebstrap ($suite), while the packages build"
make_root >"$work/mmdebstrap.log" 2>&1 &
root_maker=$!

rev1_debs=() rev2_debs=()
while [ $# -gt 0 ] && [ "$1" != -- ]; do
  rev1_debs+=("$1")
  shift
done
[ $# -eq 0 ] || shift
rev2_debs=("$@")
for deb in "${rev1_debs[@]}" "${rev2_debs[@]}"; do
  [ -f "$deb" ] || fail "no such package: $deb"
done
if [ ${#rev1_debs[@]} -gt 0 ]; then
  cp "${rev1_debs[@]}" "$rev1_dir/"
else
  step "building revision 1: scripts/package.sh $site_file"
  build_site "$site_file" >/dev/null
  cp "build-package/$(dpkg --print-architecture)/$site"/*.deb "$rev1_dir/"
fi
rev1_main=$(ls "$rev1_dir/${package}_"*.deb 2>/dev/null) ||
  fail "no $package package among: $(ls "$rev1_dir")"
v1=$(dpkg-deb -f "$rev1_main" Version)
[[ $v1 == *+site1 ]] || fail "$rev1_main is not revision 1 of $site_file"

if [ ${#rev2_debs[@]} -gt 0 ]; then
  cp "${rev2_debs[@]}" "$rev2_dir/"
else
  step "building revision 2: $removed removed, $added added"
  sed -e 's/^revision 1$/revision 2/' -e "/^$removed /d" "$site_file" >"$work/$site.site"
  echo "$added $added_address" >>"$work/$site.site"
  build_site "$work/$site.site" | while read -r deb; do cp "$deb" "$rev2_dir/"; done
fi
# A site's box, not the broker's: the site inventory's package (whose unit
# starts on install, and would want its own broker account) is left out
# here; tests/install/package_test.sh installs it.
rm -f "$rev1_dir"/tag-monitor-inventory_*.deb "$rev2_dir"/tag-monitor-inventory_*.deb
v2=$(dpkg-deb -f "$rev2_dir/${package}_"*.deb Version)
[[ $v2 == *+site2 ]] || fail "revision 2 is $v2"

step "waiting for the root"
status=0
wait "$root_maker" || status=$?
root_maker=""
[ "$status" -eq 0 ] || fail "mmdebstrap: $(tail -20 "$work/mmdebstrap.log")"
grep "^$TEST:" "$work/mmdebstrap.log" || true
# Every dependency of the packages is in the root: the box has no mirror.
for deb in "$rev1_dir"/*.deb "$rev2_dir"/*.deb; do
  for dependency in $(dpkg-deb -f "$deb" Depends | tr ',' '\n' | sed 's/|.*//; s/(.*)//; s/:.*//' | tr -d ' '); do
    [ -n "$(ls "$root/var/lib/dpkg/info/$dependency".list "$root/var/lib/dpkg/info/$dependency":*.list 2>/dev/null)" ] ||
      fail "$(basename "$deb") depends on $dependency, which the root lacks: add it to base_packages (shlib_packages for a library)"
  done
done
# The box's name and the packages where the box's apt finds them (a folder
# its unprivileged download user can read).
echo tag-monitor-box >"$root/etc/hostname"
printf '%s\n' "127.0.0.1 localhost" "127.0.1.1 tag-monitor-box" "::1 localhost ip6-localhost" >"$root/etc/hosts"
mkdir -p "$root/srv/rev1" "$root/srv/rev2"
cp "$rev1_dir"/*.deb "$root/srv/rev1/"
cp "$rev2_dir"/*.deb "$root/srv/rev2/"
chmod -R a+rX "$root/srv"
# Every path the packages hold, and those the root has already: what purge
# must leave as it found.
mapfile -t package_paths < <(for deb in "$rev1_dir"/*.deb "$rev2_dir"/*.deb; do
  dpkg-deb --fsys-tarfile "$deb" | tar -t; done | sed 's|^\./|/|; s|/$||' | grep -v '^$' | sort -u)
existing_paths=()
for path in "${package_paths[@]}"; do
  [ -e "$root$path" ] && existing_paths+=("$path")
done

# --- The box, booted. ---

step "booting the box: systemd-nspawn -b --private-network"
unshare --mount --propagation private sh -c 'mount -t tmpfs -o mode=755 tmpfs /run &&
  exec systemd-nspawn -D "$0" -b --private-network --keep-unit --register=no -M tag-monitor-box' \
  "$root" >"$work/console.log" 2>&1 </dev/null &
nspawn=$!
# The box's PID 1: nspawn's child whose PID in its own namespace is 1.
find_leader() {
  kill -0 "$nspawn" 2>/dev/null || fail "systemd-nspawn ended: $(tail -20 "$work/console.log")"
  local child
  for child in $(pgrep -P "$nspawn"); do
    if grep -qP '^NSpid:\t\d+\t1$' "/proc/$child/status" 2>/dev/null; then
      leader=$child
      return 0
    fi
  done
  return 1
}
wait_for "the box's PID 1" 30 find_leader
# "offline": PID 1 is still nspawn's, setting the box up before it starts
# systemd (a slow machine shows it).
booted() {
  kill -0 "$leader" 2>/dev/null || fail "the box ended: $(tail -20 "$work/console.log")"
  state=$(box systemctl is-system-running 2>/dev/null) || true
  [[ $state != initializing && $state != starting && $state != offline && $state != "" ]]
}
wait_for "the box's boot" 60 booted
[ "$state" = running ] || fail "the box is $state after booting; failed: $(box systemctl --failed --no-legend)"

# --- Revision 1. ---
step "apt-get install ./${package}_$v1 ... (offline)"
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y /srv/rev1/*.deb' >"$work/apt.log" 2>&1 ||
  fail "apt-get install: $(tail -20 "$work/apt.log")"
[ "$(box dpkg-query -W -f='${Version}' "$package")" = "$v1" ] || fail "$package is not at $v1"

# The readers as the site file has them (NAME HOST:PORT, port 7086 unless
# given), and as the box lists them.
mapfile -t readers < <(awk '!/^(#|site |revision |$)/ { print $1, ($2 ~ /:/ ? $2 : $2 ":7086") }' "$site_file")
[ "$(box tag-monitor-site readers)" = "$(printf '%s\n' "${readers[@]}")" ] ||
  fail "tag-monitor-site readers: $(box tag-monitor-site readers)"
# A reader-sim at reader NAME's address, the address on the box's lo.
start_reader() {
  local name=$1 address=$2
  box ip addr replace "${address%:*}/32" dev lo
  box systemd-run --quiet --unit="reader-sim-$name" --service-type=exec \
    reader-sim --bind "${address%:*}" --port "${address#*:}" --tags 3 --rate 5 ||
    fail "reader-sim for $name does not start"
}
for line in "${readers[@]}"; do
  start_reader "${line% *}" "${line#* }"
done

step "the broker, as docs/deploying.md sets up a broker of the site's own"
box sh -ec "
  cp /usr/share/tag-monitor/mosquitto/tag-monitor-web.acl /etc/mosquitto/tag-monitor.acl
  mosquitto_passwd -c -b /etc/mosquitto/tag-monitor.passwd tag-monitor-view $view_password
  mosquitto_passwd -b /etc/mosquitto/tag-monitor.passwd tag-monitor-admin $admin_password
  chgrp mosquitto /etc/mosquitto/tag-monitor.passwd /etc/mosquitto/tag-monitor.acl
  chmod 640 /etc/mosquitto/tag-monitor.passwd /etc/mosquitto/tag-monitor.acl
  ln -s /usr/share/tag-monitor/mosquitto/tag-monitor-web.conf /etc/mosquitto/conf.d/
" >"$work/broker.log" 2>&1 || fail "setting up the broker: $(cat "$work/broker.log")"
box systemctl restart mosquitto || fail "mosquitto does not start with the example configuration"

step "the box's ACL block on the broker: tag-monitor-site acl | tag-monitor-broker-acl --password-file"
# The block: the site's begin and end lines around an account per reader,
# each followed by its reader's topics.
acl=$(box tag-monitor-site acl)
[ "$(head -1 <<<"$acl")" = "# tag-monitor-site $site begin (revision 1)" ] &&
  [ "$(tail -1 <<<"$acl")" = "# tag-monitor-site $site end" ] || fail "tag-monitor-site acl is not the site's block: $acl"
entries=$(grep -v '^#' <<<"$acl")
expected=$(for line in "${readers[@]}"; do
  printf 'user %s\ntopic write tag-monitor/%s/#\n' "$(account "${line% *}")" "${line% *}"
done)
[ "$entries" = "$expected" ] || fail "tag-monitor-site acl: $entries; expected: $expected"
# The box's password in a file of the broker's (the box is the broker here),
# as docs/deploying.md, "Adding a box", has it; the site's block, as the box prints it,
# applied by the one command, which reloads mosquitto.
box sh -ec "umask 077; echo $box_password >/root/box.password"
apply_block() {
  box sh -c "$1 | /usr/libexec/tag-monitor/tag-monitor-broker-acl --password-file /root/box.password" \
    >"$work/broker-acl.log" 2>&1 || fail "tag-monitor-broker-acl: $(cat "$work/broker-acl.log")"
  box systemctl --quiet is-active mosquitto || fail "mosquitto is not running after tag-monitor-broker-acl"
}
apply_block "tag-monitor-site acl"
# The broker's files: the block as the box printed it, after the examples'
# lines; an account per reader, besides the page's and the operators'.
broker_acl=$(box cat /etc/mosquitto/tag-monitor.acl)
[ "$(sed -n "/^# tag-monitor-site $site begin/,/^# tag-monitor-site $site end\$/p" <<<"$broker_acl")" = "$acl" ] ||
  fail "the broker's ACL does not hold the box's block: $broker_acl"
grep -qxF "user tag-monitor-view" <<<"$broker_acl" || fail "tag-monitor-broker-acl took the examples' lines: $broker_acl"
accounts() {
  box cut -d: -f1 /etc/mosquitto/tag-monitor.passwd | sort | paste -sd ' '
}
expected=$(for line in "${readers[@]}"; do account "${line% *}"; done; echo tag-monitor-admin; echo tag-monitor-view)
expected=$(sort <<<"$expected" | paste -sd ' ')
[ "$(accounts)" = "$expected" ] || fail "the broker's accounts: $(accounts); expected: $expected"

step "the box's settings: its password, reader dock-1's own, the former account in MQTT_OPTIONS"
# A box from before the accounts per reader kept its one account in
# MQTT_OPTIONS: the units' --username for each reader wins over it (the
# broker has no such account).
box sh -ec "
  sed -i 's|^MQTT_OPTIONS=.*|MQTT_OPTIONS=--username $old_account|' /etc/tag-monitor/mqtt.conf
  umask 077; echo $box_password >/etc/tag-monitor/mqtt-password
  echo 'READER_OPTIONS=--leave-after 3' >>/etc/tag-monitor/readers/dock-1.conf
"
cp "$root/etc/tag-monitor/mqtt.conf" "$work/mqtt.conf"
cp "$root/etc/tag-monitor/readers/dock-1.conf" "$work/dock-1.conf"

# The retained message of TOPIC, as the operators' account reads it (empty
# if none within 3 s).
retained() {
  box mosquitto_sub -h localhost -u tag-monitor-admin -P "$admin_password" -t "$1" -C 1 -W 3 \
    --retained-only 2>/dev/null || true
}
# Reader NAME's retained status has the state STATE.
state_is() {
  [ "$(retained "tag-monitor/$1/status" | jq -r .state 2>/dev/null)" = "$2" ]
}
# NAME's present pages hold N tags (the summary's count, page 0's tags).
present_holds() {
  local name=$1 count=$2
  [ "$(retained "tag-monitor/$name/present" | jq -r .count 2>/dev/null)" = "$count" ] &&
    [ "$(retained "tag-monitor/$name/present/0" | jq -r '.tags | length' 2>/dev/null)" = "$count" ]
}
# Reader NAME's lines of tag-monitor-site status: NAME ADDRESS, then its
# bridge's, reader's and broker's lines (none when the site has no NAME).
status_of() {
  box tag-monitor-site status | awk -v name="$1" '/^[^ ]/ { on = $1 == name } on'
}
# NAME's status says its address, its bridge running and enabled with the
# target, and the reader's state STATE.
status_shows() {
  local name=$1 address=$2 state=$3 lines
  lines=$(status_of "$name")
  [ "$(sed -n 1p <<<"$lines")" = "$name $address" ] &&
    grep -qxF "  bridge   tag-monitor-mqtt@$name.service: active (running), enabled (target)" <<<"$lines" &&
    grep -qE "^  reader   $state since " <<<"$lines" &&
    grep -qE "^  broker   connected; queued [0-9]+, dropped 0, refused 0; " <<<"$lines"
}
# NAME's status file on the box, as its bridge last wrote it.
status_file() {
  box cat "/var/lib/tag-monitor-mqtt/$1/status.json" 2>&1
}

step "systemctl enable --now tag-monitor-site.target"
box systemctl enable --now tag-monitor-site.target 2>/dev/null || fail "the target does not start"
for line in "${readers[@]}"; do
  name=${line% *}
  wait_for "$name's bridge running" 20 box systemctl --quiet is-active "tag-monitor-mqtt@$name.service"
  wait_for "$name's retained status connected" 20 state_is "$name" connected
  wait_for "$name's present pages holding its 3 tags" 20 present_holds "$name" 3
done
# Each bridge on the broker as its reader's account, which is its client id
# there (use_username_as_clientid): the broker's log says so.
broker_log=$(box cat /var/log/mosquitto/mosquitto.log)
for line in "${readers[@]}"; do
  id=$(account "${line% *}")
  grep -qF " as $id (" <<<"$broker_log" && grep -qF "u'$id')" <<<"$broker_log" ||
    fail "no client $id with the account $id in the broker's log: $(grep 'New client' <<<"$broker_log" | tail -5)"
done
! grep -qF "u'$old_account')" <<<"$broker_log" || fail "a bridge used MQTT_OPTIONS' --username $old_account"

step "tag-monitor-site status"
status=$(box tag-monitor-site status) || fail "tag-monitor-site status: $status"
grep -qx "site $site, revision 1; tag-monitor-site.target: active (active), enabled" <<<"$status" ||
  fail "tag-monitor-site status: $status"
for line in "${readers[@]}"; do
  name=${line% *}
  status_shows "$name" "${line#* }" connected || fail "tag-monitor-site status, $name: $(status_of "$name")"
  file=$(status_file "$name")
  [ "$(jq -r .state <<<"$file")" = connected ] && [ "$(jq -r .broker <<<"$file")" = connected ] ||
    fail "$name's status.json: $file"
done

step "reader dock-1 stopped, then started again"
# dock-1's events, the subscription known to be in place once its probe
# topic's message arrived. Its output in the root, readable from here. On
# 1883 a client's id is its account's name, so the watch takes the page's
# account: with the operators' it would lose its session to every
# mosquitto_sub and mosquitto_pub the test runs.
events=$root/root/events
box systemd-run --quiet --unit=events-watch --service-type=exec --property=StandardOutput=file:/root/events \
  mosquitto_sub -h localhost -u tag-monitor-view -P "$view_password" -q 1 -v \
  -t tag-monitor/dock-1/events -t tag-monitor/systemd-site-test/status || fail "mosquitto_sub does not start"
probe_seen() {
  box mosquitto_pub -h localhost -u tag-monitor-admin -P "$admin_password" -t tag-monitor/systemd-site-test/status -m probe
  grep -q "^tag-monitor/systemd-site-test/status probe" "$events"
}
wait_for "the events' subscription" 10 probe_seen
dock_1_address=$(printf '%s\n' "${readers[@]}" | awk '$1 == "dock-1" { print $2 }')
box systemctl stop reader-sim-dock-1.service
lost_at=$SECONDS
wait_for "dock-1's retained status lost" 20 state_is dock-1 lost
# Past dock-1's --leave-after (3 s) with the reader still gone.
[ $((lost_at + 7 - SECONDS)) -le 0 ] || sleep $((lost_at + 7 - SECONDS))
lost_status=$(retained tag-monitor/dock-1/status)
[ "$(jq -r .state <<<"$lost_status")" = lost ] || fail "dock-1's status while lost: $lost_status"
box systemctl --quiet is-active tag-monitor-mqtt@dock-1.service || fail "dock-1's bridge is no longer running"
journal=$(box journalctl -b -o cat -u tag-monitor-mqtt@dock-1.service)
lines=$(grep -cE "^tag-monitor-mqtt: reader dock-1 (lost; connecting again|unreachable; trying again)$" <<<"$journal" || true)
[ "$lines" = 1 ] || fail "the journal names dock-1 lost $lines times: $journal"
page=$(retained tag-monitor/dock-1/present/0)
[ "$(jq '.tags | length' <<<"$page")" = 3 ] || fail "dock-1's tags left page 0 while it was lost: $page"
[ "$(jq '[.tags[] | select(.lost_since != null)] | length' <<<"$page")" = 3 ] ||
  fail "dock-1's tags have no lost_since while it is lost: $page"
status_shows dock-1 "$dock_1_address" lost || fail "tag-monitor-site status, dock-1 lost: $(status_of dock-1)"
# The bridge starts the monitor again after 1 s, then 2 s, then 4 s: by now
# at least twice, each start an attempt in the status.
file=$(status_file dock-1)
[ "$(jq -r .state <<<"$file")" = lost ] || fail "dock-1's status.json while lost: $file"
lost_attempts=$(jq -r .attempts <<<"$file")
[ "$lost_attempts" -ge 2 ] 2>/dev/null || fail "dock-1's status.json counts $lost_attempts attempts after 7 s lost: $file"
grep -qE "^  reader   lost since .*, [0-9]+ attempts \(status of " <<<"$(status_of dock-1)" ||
  fail "tag-monitor-site status does not show dock-1's attempts: $(status_of dock-1)"
start_reader dock-1 "$dock_1_address"
# The bridge's pause between attempts doubles up to 30 s: at most 8 s here.
wait_for "dock-1's retained status connected again" 30 state_is dock-1 connected
wait_for "dock-1's present pages holding its 3 tags" 20 present_holds dock-1 3
box systemctl stop events-watch.service
! grep -q '"event":"departed"' "$events" || fail "departures were published while dock-1 was lost: $(grep departed "$events")"
journal=$(box journalctl -b -o cat -u tag-monitor-mqtt@dock-1.service)
back=$(grep -E "^tag-monitor-mqtt: reader dock-1 connected again after " <<<"$journal" || true)
[[ $back =~ ^tag-monitor-mqtt:\ reader\ dock-1\ connected\ again\ after\ ([0-9]+)\ attempts$ ]] ||
  fail "the journal names dock-1 back other than once: $journal"
# Every attempt counted: at least those the status counted while lost.
[ "${BASH_REMATCH[1]}" -ge "$lost_attempts" ] ||
  fail "dock-1 back after ${BASH_REMATCH[1]} attempts, the status counted $lost_attempts while lost"
status_shows dock-1 "$dock_1_address" connected || fail "tag-monitor-site status, dock-1 back: $(status_of dock-1)"

# --- Revision 2. ---
step "revision 2's ACL block from its package, then apt-get install: $added added, $removed removed"
start_reader "$added" "$added_address"
invocation() {
  box systemctl show --property=InvocationID --value "$1"
}
declare -A before
for name in dock-1 dock-2; do
  before[$name]=$(invocation "tag-monitor-mqtt@$name.service")
done
cursor=$(box journalctl --show-cursor -n 0 -q | sed -n 's/^-- cursor: //p')
[ -n "$cursor" ] || fail "no journal cursor"
# As docs/deploying.md, "A new revision", has it: the new block from the package, applied
# on the broker before the box installs it, so that the added reader's
# account exists when its bridge starts.
apply_block "dpkg-deb --fsys-tarfile /srv/rev2/${package}_$v2*.deb | tar -xO ./usr/share/tag-monitor/site/mosquitto.acl"
expected=$(for name in dock-1 dock-2 "$added"; do account "$name"; done; echo tag-monitor-admin; echo tag-monitor-view)
expected=$(sort <<<"$expected" | paste -sd ' ')
[ "$(accounts)" = "$expected" ] || fail "the broker's accounts after revision 2's block: $(accounts); expected: $expected"
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get install -y /srv/rev2/*.deb' >"$work/apt.log" 2>&1 ||
  fail "apt-get install: $(tail -20 "$work/apt.log")"
[ "$(box dpkg-query -W -f='${Version}' "$package")" = "$v2" ] || fail "$package is not at $v2"

# Units: the added reader's bridge runs and publishes (its account and
# rights in force), the removed one's is gone, the others restarted once
# each.
wait_for "$added's bridge running" 20 box systemctl --quiet is-active "tag-monitor-mqtt@$added.service"
wait_for "$added's retained status connected" 30 state_is "$added" connected
# The man pages are package_test.sh's: the box has no man-db.
verdict=$(box systemd-analyze verify --man=no "tag-monitor-mqtt@$added.service" tag-monitor-site.target 2>&1) ||
  fail "systemd-analyze verify: $verdict"
[ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
[ "$(box tag-monitor-site readers)" = "$(printf '%s\n' "${readers[@]}" | grep -v "^$removed "; echo "$added $added_address")" ] ||
  fail "tag-monitor-site readers: $(box tag-monitor-site readers)"
wants=$(box systemctl show --property=Wants --value tag-monitor-site.target | tr ' ' '\n' | sort | paste -sd ' ')
[ "$wants" = "tag-monitor-mqtt@dock-1.service tag-monitor-mqtt@dock-2.service tag-monitor-mqtt@$added.service" ] ||
  fail "tag-monitor-site.target wants: $wants"
# The template stays, so the removed reader's instance still loads: stopped,
# and disabled.
state=$(box systemctl show --property=ActiveState --value "tag-monitor-mqtt@$removed.service")
[ "$state" = inactive ] || fail "$removed's bridge is $state"
enabled=$(box systemctl is-enabled "tag-monitor-mqtt@$removed.service" 2>&1 || true)
[ "$enabled" = disabled ] || fail "$removed's bridge is $enabled"
for name in dock-1 dock-2; do
  [ "$(invocation "tag-monitor-mqtt@$name.service")" != "${before[$name]}" ] || fail "$name's bridge was not restarted"
  starts=$(box journalctl --after-cursor="$cursor" -o cat _PID=1 | grep -c "^Started tag-monitor-mqtt@$name.service" || true)
  [ "$starts" = 1 ] || fail "$name's bridge started $starts times in the upgrade"
done
for path in "/usr/lib/tag-monitor/$removed" "/lib/systemd/system/tag-monitor-mqtt@$removed.service.d" \
  "/etc/tag-monitor/readers/$removed.conf" "/etc/systemd/system/multi-user.target.wants/tag-monitor-mqtt@$removed.service"; do
  [ ! -e "$root$path" ] && [ ! -L "$root$path" ] || fail "$path is still there"
done
[[ $(box tag-monitor-site status) == *"site $site, revision 2;"* ]] || fail "tag-monitor-site status: $(box tag-monitor-site status)"
wait_for "tag-monitor-site status showing $added connected" 10 status_shows "$added" "$added_address" connected
[ -z "$(status_of "$removed")" ] || fail "tag-monitor-site status still lists $removed"

# Rights: the broker's ACL holds revision 2's block, as the box now prints
# it; the removed reader's account is gone, and refused its topics.
acl=$(box tag-monitor-site acl)
[ "$(head -1 <<<"$acl")" = "# tag-monitor-site $site begin (revision 2)" ] || fail "tag-monitor-site acl: $acl"
broker_acl=$(box cat /etc/mosquitto/tag-monitor.acl)
[ "$(sed -n "/^# tag-monitor-site $site begin/,/^# tag-monitor-site $site end\$/p" <<<"$broker_acl")" = "$acl" ] ||
  fail "the broker's ACL does not hold revision 2's block: $broker_acl"
grep -qxF "topic write tag-monitor/$added/#" <<<"$broker_acl" || fail "the broker's ACL has no entry for $added: $broker_acl"
! grep -qF "$removed" <<<"$broker_acl" || fail "the broker's ACL still has $removed: $broker_acl"
! box mosquitto_pub -h localhost -u "$(account "$removed")" -P "$box_password" -q 1 -r -t "tag-monitor/$removed/forged" \
  -m forged >"$work/forged.log" 2>&1 || fail "the broker still takes $removed's account: $(cat "$work/forged.log")"
[ -z "$(retained "tag-monitor/$removed/forged")" ] || fail "$removed's account may still write its topics"

# Conffiles: the changed settings kept, none of dpkg's copies about.
cmp -s "$root/etc/tag-monitor/mqtt.conf" "$work/mqtt.conf" || fail "the changed mqtt.conf was not kept"
cmp -s "$root/etc/tag-monitor/readers/dock-1.conf" "$work/dock-1.conf" || fail "the changed dock-1.conf was not kept"
leftovers=$(find "$root/etc/tag-monitor" -name '*.dpkg-*')
[ -z "$leftovers" ] || fail "dpkg left: $leftovers"

# --- Remove and purge. ---
step "apt-get purge tag-monitor-web: its link gone, mosquitto restarted without it"
mosquitto_before=$(invocation mosquitto.service)
box sh -c 'DEBIAN_FRONTEND=noninteractive apt-get purge -y tag-monitor-web' >"$work/apt.log" 2>&1 ||
  fail "apt-get purge tag-monitor-web: $(tail -20 "$work/apt.log")"
[ ! -L "$root/etc/mosquitto/conf.d/tag-monitor-web.conf" ] || fail "the link to tag-monitor-web.conf is still there"
box systemctl --quiet is-active mosquitto || fail "mosquitto is not running once tag-monitor-web is purged"
[ "$(invocation mosquitto.service)" != "$mosquitto_before" ] || fail "the purge did not restart mosquitto"
box systemctl restart mosquitto || fail "mosquitto does not start once tag-monitor-web is purged"

step "apt-get remove the site: its bridges stopped, its settings kept"
box sh -c "DEBIAN_FRONTEND=noninteractive apt-get remove -y $package tag-monitor-sim" >"$work/apt.log" 2>&1 ||
  fail "apt-get remove: $(tail -20 "$work/apt.log")"
for name in dock-1 dock-2 "$added"; do
  ! box systemctl --quiet is-active "tag-monitor-mqtt@$name.service" || fail "$name's bridge still runs"
  wait_for "$name's retained status offline" 10 state_is "$name" offline
done
for path in /etc/tag-monitor/mqtt.conf /etc/tag-monitor/readers/dock-1.conf; do
  [ -f "$root$path" ] || fail "apt-get remove took $path, a conffile"
done

step "apt-get purge the site: nothing left, mosquitto still starts"
box sh -c "DEBIAN_FRONTEND=noninteractive apt-get purge -y $package tag-monitor-sim" >"$work/apt.log" 2>&1 ||
  fail "apt-get purge: $(tail -20 "$work/apt.log")"
units=$(box systemctl list-units --all --no-legend 'tag-monitor*' | grep -v 'not-found' || true)
[ -z "$units" ] || fail "units still loaded: $units"
left=()
for path in "${package_paths[@]}"; do
  if [ -e "$root$path" ] && ! printf '%s\n' "${existing_paths[@]}" | grep -qxF "$path"; then
    left+=("$path")
  fi
done
for path in /etc/tag-monitor /var/lib/tag-monitor-mqtt /var/lib/private/tag-monitor-mqtt /var/lib/tag-monitor \
  /etc/systemd/system/multi-user.target.wants/tag-monitor-site.target \
  /etc/systemd/system/multi-user.target.wants/tag-monitor-mqtt@dock-1.service; do
  if [ -e "$root$path" ] || [ -L "$root$path" ]; then
    left+=("$path")
  fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
box systemctl restart mosquitto || fail "mosquitto does not start once the site is purged"
failed=$(box systemctl --failed --no-legend --plain)
[ -z "$failed" ] || fail "units failed: $failed"
step "ok: $v1 to $v2 under systemd, then purged"
