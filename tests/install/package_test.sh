#!/usr/bin/env bash
# The Debian packages as a site meets them, on this machine (as root; CI runs
# it), after scripts/package.sh has passed them through lintian: dpkg -i
# installs them (twice: the second time is an upgrade); the programs carry the
# hardening flags; reader-sim is on the PATH and its man page found; then
#   a site of one (tag-monitor): tag-monitor is on the PATH and, with nothing
#     listening, prints CONNECT FAILED and ends with status 255; systemd-analyze
#     verifies both units and rates each at 1.5 or less; the MQTT bridge runs
#     the installed monitor;
#   a site (tag-monitor-site-NAME): it conflicts with any other site's package;
#     each reader's monitor reaches its own reader's address (reader-sim
#     standing there, tests/install/smoke_test.sh); each reader's instance of the
#     template units verifies, may reach that address only, and is rated 1.5
#     or less; the MQTT bridge runs the first reader's monitor; tag-monitor-site
#     zones makes each reader a zone;
# the site inventory (tag-monitor-inventory), where built: its unit enabled on
#   install, verified and rated 1.5 or less, its settings, zone map and
#   password conffiles, the password root's alone;
# and dpkg --purge leaves nothing behind, an enabled unit included.
#   tests/install/package_test.sh PACKAGE.deb...    (the lines scripts/package.sh prints)
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH=$PATH:/usr/sbin:/sbin

TEST=package_test
. tests/install/lib.sh

[ $# -ge 1 ] || fail "usage: tests/install/package_test.sh PACKAGE.deb..."
[ "$(id -u)" -eq 0 ] || fail "installs packages: run it as root"
debs=()
names=()
main=""
for deb in "$@"; do
  [ -f "$deb" ] || fail "no such package: $deb"
  debs+=("$(realpath "$deb")")
  name=$(dpkg-deb -f "$deb" Package)
  names+=("$name")
  case $name in
  tag-monitor | tag-monitor-site-*) main=$name ;;
  esac
  if dpkg-query -W "$name" >/dev/null 2>&1; then
    fail "$name is installed already; remove it first (dpkg --purge $name)"
  fi
done
[ -n "$main" ] || fail "no tag-monitor or tag-monitor-site-NAME package among: ${names[*]}"

record_paths "${debs[@]}"

step "dpkg -i, then again as an upgrade"
installed_packages=("${names[@]}")
dpkg -i "${debs[@]}" >/dev/null
dpkg -i "${debs[@]}" >/dev/null

step "reader-sim on the PATH, man pages"
[[ $(reader-sim --version) =~ ^reader-sim\ [0-9.]+$ ]] || fail "reader-sim --version"
# A page for each program the packages install, and none for another.
# A site's box has tag-monitor(1) for its readers' monitors, which are off
# the PATH.
pages=(reader-sim tag-monitor-mqtt tag-monitor)
[ "$main" = tag-monitor ] || pages=(reader-sim tag-monitor-mqtt tag-monitor-site tag-monitor)
inventory=no
if printf '%s\n' "${names[@]}" | grep -qx tag-monitor-inventory; then
  inventory=yes
  pages+=(tag-monitor-inventory)
fi
for page in "${pages[@]}"; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page"
done
for name in "${names[@]}"; do
  while read -r page; do
    program=$(basename "$page" .1.gz)
    dpkg -L "$name" | grep -qxE "/usr/bin/$program|/usr/lib/tag-monitor/[^/]+/$program" ||
      fail "$name has the page $page but no /usr/bin/$program"
  done < <(dpkg -L "$name" | grep '^/usr/share/man/man1/')
done
# The README and the documents of docs/ each page names are the ones installed.
for page in "${pages[@]}"; do
  text=$(MANWIDTH=200 man "$page" 2>/dev/null | col -b | tr -s " ")
  for document in $(grep -oE '/usr/share/doc/[^ ,]*/(README|docs/[a-z-]+)\.md(\.gz)?' <<<"$text" | sort -u); do
    [ -f "$document" ] || fail "$page(1) names $document, which is not installed"
  done
done
# Every unit a page names is installed (a template for an instance).
for page in "${pages[@]}"; do
  text=$(MANWIDTH=200 man "$page" 2>/dev/null | col -b | tr -s " ")
  for unit in $(grep -oE 'tag-monitor[a-z-]*@?[A-Za-z0-9_.-]*\.(service|target)' <<<"$text" | sort -u); do
    file=/lib/systemd/system/$(sed -E 's/@[^.]*\./@./' <<<"$unit")
    [ -f "$file" ] || fail "$page(1) names $unit, which is not installed"
  done
done

monitors=(/usr/bin/tag-monitor)
[ "$main" = tag-monitor ] || monitors=(/usr/lib/tag-monitor/*/tag-monitor)
step "hardening"
programs=("${monitors[@]}" /usr/bin/reader-sim /usr/bin/tag-monitor-mqtt)
[ $inventory = no ] || programs+=(/usr/bin/tag-monitor-inventory)
for program in "${programs[@]}"; do
  # Whole outputs first: grep -q ending a pipe early would fail it.
  dynamic=$(readelf -d "$program")
  headers=$(readelf -lW "$program")
  symbols=$(readelf -W --dyn-syms "$program")
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$program: no BIND_NOW"
  grep -q GNU_RELRO <<<"$headers" || fail "$program: no RELRO"
  grep -q 'Type:.*DYN' <<<"$(readelf -h "$program")" || fail "$program: not position-independent"
  grep -q __stack_chk_fail <<<"$symbols" || fail "$program: no stack protector"
  # Fortified: a checking libc call (__printf_chk, __snprintf_chk, ...).
  grep -oE '__[a-z0-9_]+_chk' <<<"$symbols" | grep -qvx __stack_chk || fail "$program: not fortified"
done

# systemd-analyze verify and security for the units named, each rated 1.5 or less.
check_units() {
  local verdict
  verdict=$(systemd-analyze verify "$@" 2>&1) || fail "systemd-analyze verify: $verdict"
  [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
  for unit in "$@"; do
    systemd-analyze security --offline=yes --threshold=15 "$unit" | tail -1
    systemd-analyze security --offline=yes --threshold=15 "$unit" >/dev/null ||
      fail "$unit's exposure is above 1.5"
  done
}

# The bridge runs MONITOR: no reader and no broker in a namespace of its own,
# so the monitor ends with status 255 and the bridge says so once and keeps
# starting it again until it is stopped (timeout's SIGTERM after 6 s: 124).
bridge_runs() {
  step "the MQTT bridge runs $1"
  local status=0 output spool
  spool=$(mktemp -d)
  output=$(unshare --net sh -c 'ip link set lo up && exec timeout -k 10 6 tag-monitor-mqtt --monitor "$0" --broker 127.0.0.1 --spool-dir "$1"' "$1" "$spool" 2>&1) ||
    status=$?
  rm -rf "$spool"
  [ "$status" -eq 124 ] || fail "tag-monitor-mqtt ended with status $status before it was stopped: $output"
  # No reader in the namespace: the monitor it ran said CONNECT FAILED.
  grep -qE '^tag-monitor-mqtt: reader [^ ]+ unreachable; trying again$' <<<"$output" ||
    fail "tag-monitor-mqtt printed: $output"
}

check_units_verify() {
  local verdict
  verdict=$(systemd-analyze verify "$@" 2>&1) || fail "systemd-analyze verify: $verdict"
  [ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
}

# Reader NAME's bridge as its unit starts it, the shared settings asking for
# another reader name (as the shipped mqtt.conf once suggested): it publishes
# under NAME's topics all the same. The ExecStart line is expanded as systemd
# does for these values: %i, %d, ${VAR} as one word and $VAR split at spaces.
# A broker of its own in a namespace of its own; no reader there, so the
# monitor ends, the bridge publishes "connect-failed", retained, and after
# its SIGTERM "offline"; its spool goes where systemd's StateDirectory= would
# put it.
reader_name_wins() {
  local reader=$1
  step "reader $reader's bridge publishes as $reader whatever the shared settings say"
  local conf=/etc/tag-monitor/mqtt.conf
  cp "$conf" "$work/mqtt.conf.saved"
  echo "MQTT_OPTIONS=--reader-name dock-3 --leave-after 5" >>"$conf"
  local line
  line=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/tag-monitor-mqtt@.service)
  line=${line//%i/$reader}
  line=${line//%d/$work}
  : >"$work/mqtt-password"
  local output status=0
  output=$(unshare --net sh -c '
    ip link set lo up
    mosquitto -p 1883 >/dev/null 2>&1 & broker=$!
    for i in $(seq 50); do mosquitto_sub -t x -W 1 -C 1 -E 2>/dev/null && break; sleep 0.1; done
    # KEY=VALUE lines as systemd reads an EnvironmentFile: the value whole,
    # spaces and all.
    for file in "$1" "$2"; do
      [ -f "$file" ] || continue
      while IFS= read -r setting; do
        case $setting in
        "" | "#"* | ";"*) ;;
        *=*) export "${setting%%=*}=${setting#*=}" ;;
        esac
      done <"$file"
    done
    state=$3
    eval "set -- $0"
    STATE_DIRECTORY=$state timeout -k 10 4 "$@" >/dev/null 2>&1
    mosquitto_sub -t "tag-monitor/+/status" -v -W 2 --retained-only
    kill $broker' "$line" "$conf" "/etc/tag-monitor/readers/$reader.conf" "$work/state" 2>&1) || status=$?
  cp "$work/mqtt.conf.saved" "$conf"
  grep -q "^tag-monitor/$reader/status " <<<"$output" || fail "no retained status of $reader: ($status) $output"
  ! grep -q "^tag-monitor/dock-3/" <<<"$output" || fail "the bridge of $reader published as dock-3: $output"
}

# mosquitto -c CONF, in a network namespace of its own (its listeners clash
# with nothing), for at most 2 s: sets broker_status (124: it ran until
# stopped) and broker_output.
run_broker() {
  broker_status=0
  broker_output=$(unshare --net sh -c 'ip link set lo up && exec timeout -k 5 2 mosquitto -c "$0"' "$1" 2>&1) ||
    broker_status=$?
}

# A mosquitto on the configuration of this machine's conf.d starts: it runs
# until timeout stops it, instead of ending on a file or folder it cannot
# open. Where this mosquitto opens no WebSockets listener at all (seen with
# some libwebsockets: "Unable to start any listening sockets" after a
# successful listen()), it is enough that it read every file it was given.
broker_starts() {
  run_broker "$work/broker.conf"
  [ "$broker_status" = 124 ] && return 0
  if [ "$websockets" = no ] && [ "$broker_status" = 1 ] &&
    grep -qF "Unable to start any listening sockets" <<<"$broker_output" &&
    ! grep -qF "Error: Unable to open" <<<"$broker_output"; then
    return 0
  fi
  fail "mosquitto does not start $1 (status $broker_status): $broker_output"
}

# COMMAND... with a stand-in for a running systemd, as in
# site_upgrade_test.sh: /run/systemd/system exists in a mount namespace of its
# own, and deb-systemd-invoke first on the PATH writes its calls to
# $work/calls (emptied first).
with_systemd() {
  mkdir -p "$work/bin"
  printf '#!/bin/sh\necho "deb-systemd-invoke $*" >>"%s"\n' "$work/calls" >"$work/bin/deb-systemd-invoke"
  chmod +x "$work/bin/deb-systemd-invoke"
  : >"$work/calls"
  unshare --mount sh -c 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system &&
    PATH="$0:$PATH" exec "$@"' "$work/bin" "$@" >"$work/dpkg.log" 2>&1 || fail "$*: $(cat "$work/dpkg.log")"
}

# docs/deploying.md links the broker's examples into /etc/mosquitto/conf.d:
# removing or purging tag-monitor-web must leave a mosquitto that starts, an
# administrator's own copy of an example in place, a running mosquitto
# restarted, and a reinstall after a remove puts the link back (not after a
# purge).
web_leaves_the_broker_working() {
  local conf_d=/etc/mosquitto/conf.d
  local example=/usr/share/tag-monitor/mosquitto/tag-monitor-web-existing.conf
  local link=$conf_d/tag-monitor-web-existing.conf copy=$conf_d/tag-monitor-package-test-copy.conf
  local web_deb
  if ! command -v mosquitto >/dev/null || [ ! -d "$conf_d" ]; then
    echo "$TEST: no mosquitto with $conf_d here: the broker's links are not checked"
    return 0
  fi
  [ ! -e "$link" ] && [ ! -L "$link" ] && [ ! -e "$copy" ] || fail "$link or $copy is there already"
  for deb in "${debs[@]}"; do
    [ "$(dpkg-deb -f "$deb" Package)" = tag-monitor-web ] && web_deb=$deb
  done
  printf '%s\n' "user root" "log_dest stderr" "include_dir $conf_d" >"$work/broker.conf"
  mkdir -p "$work/served"
  printf '%s\n' "user root" "listener 9001 lo" "protocol websockets" "http_dir $work/served" >"$work/websockets.conf"
  run_broker "$work/websockets.conf"
  websockets=yes
  if [ "$broker_status" != 124 ]; then
    websockets=no
    echo "$TEST: this mosquitto opens no WebSockets listener here: a start is judged by the files it read"
  fi
  step "tag-monitor-web: the broker's example linked, another copied and edited"
  placed_files+=("$link" "$copy")
  ln -s "$example" "$link"
  sed 's/^listener 9001 /listener 9002 /' "$example" >"$copy"
  broker_starts "with the examples"
  step "tag-monitor-web removed: mosquitto starts, the copy stays, a running mosquitto restarts"
  with_systemd dpkg -r tag-monitor-web
  [ ! -L "$link" ] || fail "the link $link into the removed package is still there"
  [ -f "$copy" ] || fail "the administrator's copy $copy went"
  broker_starts "after dpkg -r tag-monitor-web"
  grep -qxF "deb-systemd-invoke try-restart mosquitto.service" "$work/calls" ||
    fail "mosquitto was not restarted (if running): $(cat "$work/calls")"
  step "tag-monitor-web installed again: the link is back"
  with_systemd dpkg -i "$web_deb"
  [ "$(readlink "$link")" = "$example" ] || fail "the reinstall did not put $link back"
  broker_starts "after the reinstall"
  grep -qxF "deb-systemd-invoke try-restart mosquitto.service" "$work/calls" ||
    fail "mosquitto was not restarted (if running) to serve the link: $(cat "$work/calls")"
  step "tag-monitor-web purged: mosquitto starts, the copy stays"
  dpkg --purge tag-monitor-web >/dev/null
  [ ! -L "$link" ] || fail "the link $link into the purged package is still there"
  [ -f "$copy" ] || fail "the administrator's copy $copy went"
  broker_starts "after dpkg --purge tag-monitor-web"
  # The copy goes; an install after the purge puts no link back.
  rm -f "$copy"
  dpkg -i "$web_deb" >/dev/null
  [ ! -L "$link" ] || fail "an install after the purge put $link back"
}

# A misspelt option in reader NAME's settings file: the bridge, started as
# its unit starts it, says so naming the file, and ends with status 2.
misspelt_option_names_its_file() {
  local reader=$1
  step "a misspelt option in reader $reader's settings names the file"
  local line output status=0
  line=$(sed -n 's/^ExecStart=//p' /lib/systemd/system/tag-monitor-mqtt@.service)
  line=${line//%i/$reader}
  line=${line//%d/$work}
  output=$(MQTT_BROKER=localhost READER_OPTIONS="--leave-afer 30" sh -c 'eval "set -- $0" && exec "$@"' "$line" 2>&1) ||
    status=$?
  [ "$status" = 2 ] && grep -qxF "tag-monitor-mqtt: unknown option '--leave-afer' (in READER_OPTIONS of /etc/tag-monitor/readers/$reader.conf)" <<<"$output" ||
    fail "READER_OPTIONS=--leave-afer: ($status) $output"
}

enabled=()
if [ "$main" = tag-monitor ]; then
  step "tag-monitor on the PATH, nothing listening"
  [ "$(command -v tag-monitor)" = /usr/bin/tag-monitor ] || fail "tag-monitor is not /usr/bin/tag-monitor"
  # A network namespace of its own: no reader there, whatever this machine runs.
  status=0
  output=$(unshare --net sh -c 'ip link set lo up && exec tag-monitor' 2>&1) || status=$?
  [ "$output" = "CONNECT FAILED" ] || fail "tag-monitor printed '$output'"
  [ "$status" -eq 255 ] || fail "tag-monitor ended with status $status"

  [ "$(stat -c %a /etc/tag-monitor/mqtt-password)" = 600 ] || fail "/etc/tag-monitor/mqtt-password is not 0600"

  step "systemd units"
  check_units /lib/systemd/system/tag-monitor.service /lib/systemd/system/tag-monitor-mqtt.service
  bridge_runs /usr/bin/tag-monitor
  systemctl enable tag-monitor.service 2>/dev/null
  enabled+=(tag-monitor.service)
else
  step "one site per machine"
  for field in Provides Conflicts Replaces; do
    [ "$(dpkg-deb -f "${debs[0]}" "$field" 2>/dev/null || true)" = tag-monitor-site ] ||
      [ "$(dpkg-query -W -f="\${$field}" "$main")" = tag-monitor-site ] ||
      fail "$main: $field is not tag-monitor-site"
  done

  readers=()
  for dropin in /lib/systemd/system/tag-monitor@*.service.d/reader.conf; do
    reader=${dropin#/lib/systemd/system/tag-monitor@}
    reader=${reader%.service.d/reader.conf}
    readers+=("$reader")
    address=$(sed -n 's/^Description=.* at \([0-9.]*:[0-9]*\)$/\1/p' "$dropin")
    host=${address%:*} port=${address#*:}
    step "reader $reader: its monitor reaches $host:$port"
    [ -x "/usr/lib/tag-monitor/$reader/tag-monitor" ] || fail "no monitor for reader $reader"
    grep -qxF "IPAddressAllow=$host" "$dropin" || fail "$dropin does not allow $host"
    tests/install/smoke_test.sh "/usr/lib/tag-monitor/$reader/tag-monitor" /usr/bin/reader-sim "$host" "$port"
    units=("tag-monitor@$reader.service")
    units+=("tag-monitor-mqtt@$reader.service")
    check_units "${units[@]}"
    # The instance's drop-in is in force: its reader's address is allowed.
    for unit in "${units[@]}"; do
      rating=$(systemd-analyze security --offline=yes "$unit" 2>&1)
      grep -q 'IPAddressDeny=.*allow list with non-localhost entries' <<<"$rating" ||
        fail "$unit: the drop-in allowing $host is not in force"
    done
  done
  [ ${#readers[@]} -eq "$(find /usr/lib/tag-monitor -mindepth 1 -maxdepth 1 -type d | wc -l)" ] ||
    fail "a monitor without its units, or units without a monitor"
  bridge_runs "/usr/lib/tag-monitor/${readers[0]}/tag-monitor"

  step "the site's target, command and page"
  check_units_verify /lib/systemd/system/tag-monitor-site.target
  wanted=$(sed -n 's/^Wants=//p' /lib/systemd/system/tag-monitor-site.target)
  [ "$wanted" = "$(printf 'tag-monitor-mqtt@%s.service\n' "${readers[@]}" | sort | paste -sd ' ')" ] ||
    [ "$(tr ' ' '\n' <<<"$wanted" | sort | paste -sd ' ')" = \
      "$(printf 'tag-monitor-mqtt@%s.service\n' "${readers[@]}" | sort | paste -sd ' ')" ] ||
    fail "tag-monitor-site.target wants '$wanted', not every reader's bridge"
  listed=$(tag-monitor-site readers)
  page=$(MANWIDTH=200 man tag-monitor-site 2>/dev/null | col -b | tr -s " ")
  acl=$(tag-monitor-site acl)
  zones=$(tag-monitor-site zones)
  for reader in "${readers[@]}"; do
    address=$(sed -n 's/^Description=.* at \([0-9.]*:[0-9]*\)$/\1/p' \
      "/lib/systemd/system/tag-monitor@$reader.service.d/reader.conf")
    grep -qxF "$reader $address" <<<"$listed" || fail "tag-monitor-site readers does not list $reader $address"
    grep -qF "$reader ${address%:*} port ${address#*:}" <<<"$page" ||
      fail "tag-monitor-site(1) does not name $reader at $address"
    grep -qxF "topic write tag-monitor/$reader/#" <<<"$acl" || fail "tag-monitor-site acl: no entry for $reader"
    grep -qx "user tag-monitor-site-.*/$reader" <<<"$acl" || fail "tag-monitor-site acl: no account for $reader"
    [ -f "/etc/tag-monitor/readers/$reader.conf" ] || fail "no settings file for $reader"
    grep -qxF "zone $reader $reader" <<<"$zones" || fail "tag-monitor-site zones: no zone for $reader: $zones"
  done
  [ "$(grep -c '^topic ' <<<"$acl")" = ${#readers[@]} ] || fail "tag-monitor-site acl: other entries: $acl"
  if [ ! -d /run/systemd/system ]; then
    status=0
    output=$(tag-monitor-site status 2>&1) || status=$?
    [ "$status" = 1 ] && grep -qF "systemd is not running" <<<"$output" ||
      fail "tag-monitor-site status without systemd: ($status) $output"
  fi
  reader_name_wins "${readers[0]}"
  misspelt_option_names_its_file "${readers[0]}"

  systemctl enable "tag-monitor@${readers[0]}.service" tag-monitor-site.target 2>/dev/null
  enabled+=("tag-monitor@${readers[0]}.service" tag-monitor-site.target)
fi

if printf '%s\n' "${names[@]}" | grep -qx tag-monitor-web; then
  step "the live view's served folder: the page and its settings only"
  served=/var/lib/tag-monitor/web
  [ "$(cd "$served" && find . -mindepth 1 | sed 's|^\./||' | sort | paste -sd ' ')" = \
    "favicon.svg index.html model.js settings.js style.css vendor vendor/mqtt.LICENSE.md vendor/mqtt.min.js view.js" ] ||
    fail "$served holds: $(cd "$served" && find . -mindepth 1)"
  cmp -s /etc/tag-monitor/live-view.js "$served/settings.js" || fail "$served/settings.js is not the settings"
  package_paths+=(/var/lib/tag-monitor /var/lib/tag-monitor/mosquitto-links)
  web_leaves_the_broker_working
fi

if [ $inventory = yes ]; then
  step "the site inventory: enabled on install, its unit verified and rated, its conffiles"
  [[ $(tag-monitor-inventory --version) =~ ^tag-monitor-inventory\ [0-9.]+$ ]] || fail "tag-monitor-inventory --version"
  check_units /lib/systemd/system/tag-monitor-inventory.service
  [ -L /etc/systemd/system/multi-user.target.wants/tag-monitor-inventory.service ] ||
    fail "tag-monitor-inventory.service is not enabled on install"
  conffiles=$(dpkg-query -W -f='${Conffiles}\n' tag-monitor-inventory | awk 'NF { print $1 }' | sort | paste -sd ' ')
  [ "$conffiles" = "/etc/tag-monitor-inventory/inventory.conf /etc/tag-monitor-inventory/password /etc/tag-monitor-inventory/zones" ] ||
    fail "the inventory's conffiles are: $conffiles"
  [ "$(stat -c %a /etc/tag-monitor-inventory/password)" = 600 ] || fail "/etc/tag-monitor-inventory/password is not 0600"
  for document in inventory mqtt; do
    [ -f "/usr/share/doc/tag-monitor-inventory/docs/$document.md.gz" ] ||
      fail "tag-monitor-inventory has no docs/$document.md.gz"
  done
  # Its store, as the service would have made it: purge takes it.
  mkdir -p -m 0700 /var/lib/private
  mkdir -p /var/lib/private/tag-monitor-inventory
  ln -sfn private/tag-monitor-inventory /var/lib/tag-monitor-inventory
  : >/var/lib/private/tag-monitor-inventory/inventory.db
  package_paths+=(/var/lib/tag-monitor-inventory /var/lib/private/tag-monitor-inventory)
  enabled+=(tag-monitor-inventory.service)
fi

step "dpkg --purge, with ${enabled[*]} enabled"
dpkg --purge "${names[@]}" >/dev/null
installed_packages=()
for name in "${names[@]}"; do
  ! dpkg-query -W "$name" >/dev/null 2>&1 || fail "$name is still known to dpkg"
done
left=()
add_left_behind
for unit in "${enabled[@]}"; do
  link=/etc/systemd/system/multi-user.target.wants/$unit
  [ ! -L "$link" ] || left+=("$link")
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
step "ok: ${#names[@]} packages, ${#package_paths[@]} paths installed and removed"
