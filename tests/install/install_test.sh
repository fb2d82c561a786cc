#!/usr/bin/env bash
# What `cmake --install` puts where, checked in a staging folder (DESTDIR):
#   install_test.sh files BUILD_DIR PREFIX UNIT_DIR HOST PORT
#       every file in its place and nothing else; the man pages, the units and
#       the bridge carry the configured reader address and install folders;
#       the inventory's unit its settings, zone map and password files
#   install_test.sh man BUILD_DIR PREFIX
#       the man pages are clean under mandoc -T lint, and reader-sim(1),
#       tag-monitor-mqtt(1) and tag-monitor-inventory(1) name every option
#       (and fault, and command) their --help lists
#   install_test.sh units BUILD_DIR PREFIX UNIT_DIR
#       systemd-analyze verifies the units and rates the exposure of each at
#       1.5 or less
# A part whose tool is missing is skipped (status 77), except under CI=true.
set -euo pipefail

fail() {
  echo "install_test: FAILED: $*" >&2
  exit 1
}
skip() {
  if [ "${CI:-}" = true ]; then
    fail "$* (CI installs it: scripts/deps.sh)"
  fi
  echo "install_test: skipped: $*" >&2
  exit 77
}

part=$1 build_dir=$2 prefix=$3
stage=$(mktemp -d)
trap 'rm -rf "$stage"' EXIT
DESTDIR=$stage cmake --install "$build_dir" >/dev/null
root=$stage$prefix
# GNUInstallDirs: /etc for the prefix /usr, PREFIX/etc otherwise.
etc_dir=$prefix/etc
[ "$prefix" = /usr ] && etc_dir=/etc
etc=$stage$etc_dir
doc=$root/share/doc/tag-monitor
man1=$root/share/man/man1

check_files() {
  local unit_dir=$1 host=$2 port=$3
  # The documents beside the README, as the source tree has them.
  local documents=() document
  for document in "$(dirname "$0")"/../../docs/*.md; do
    documents+=("$doc/docs/${document##*/}")
  done
  local web=$root/share/tag-monitor/web
  local expected=(
    "$root/bin/reader-sim"
    "$root/bin/tag-monitor"
    "$root/bin/tag-monitor-mqtt"
    "$root/bin/tag-monitor-inventory"
    "$stage$unit_dir/tag-monitor-mqtt.service"
    "$stage$unit_dir/tag-monitor-inventory.service"
    "$etc/tag-monitor-inventory/inventory.conf"
    "$etc/tag-monitor-inventory/zones"
    "$etc/tag-monitor-inventory/password"
    "$etc/tag-monitor/mqtt.conf"
    "$etc/tag-monitor/mqtt-password"
    "$stage$unit_dir/tag-monitor.service"
    "$doc/LICENSE"
    "$doc/README.md"
    "${documents[@]}"
    "$doc/changelog.Debian.gz"
    "$doc/changelog.gz"
    "$doc/copyright"
    "$man1/reader-sim.1.gz"
    "$man1/tag-monitor-mqtt.1.gz"
    "$man1/tag-monitor-inventory.1.gz"
    "$man1/tag-monitor.1.gz"
    # The live view, and the broker configuration that serves it.
    "$web/index.html"
    "$web/style.css"
    "$web/favicon.svg"
    "$web/model.js"
    "$web/view.js"
    "$web/vendor/mqtt.min.js"
    "$web/vendor/mqtt.LICENSE.md"
    "$etc/tag-monitor/live-view.js"
    "$root/libexec/tag-monitor/tag-monitor-web-update"
    "$root/libexec/tag-monitor/tag-monitor-broker-acl"
    "$root/share/tag-monitor/mosquitto/tag-monitor-web.conf"
    "$root/share/tag-monitor/mosquitto/tag-monitor-web-existing.conf"
    "$root/share/tag-monitor/mosquitto/tag-monitor-web.acl"
  )
  diff <(printf '%s\n' "${expected[@]}" | sort) <(find "$stage" -type f | sort) ||
    fail "the installed files differ from the list above (< expected, > installed)"

  for program in "$root/bin/tag-monitor" "$root/bin/reader-sim" "$root/bin/tag-monitor-mqtt" \
    "$root/bin/tag-monitor-inventory"; do
    [ -x "$program" ] || fail "$program is not executable"
  done
  for zipped in "$man1"/*.gz "$doc"/*.gz; do
    gzip -t "$zipped" || fail "$zipped is not a whole gzip file"
  done
  local version
  version=$("$root/bin/reader-sim" --version)
  [[ $version =~ ^reader-sim\ [0-9]+\.[0-9]+\.[0-9]+$ ]] || fail "reader-sim --version: '$version'"
  zcat "$doc/changelog.Debian.gz" | head -1 | grep -qF "tag-monitor (${version#reader-sim }-" ||
    fail "changelog.Debian does not start with version ${version#reader-sim }"

  # Everything that names the reader or the program's path names this build's.
  for page in tag-monitor reader-sim; do
    zcat "$man1/$page.1.gz" | grep -qF ".B $host" || fail "$page(1) does not name $host"
    zcat "$man1/$page.1.gz" | grep -qF ".BR $port ," || fail "$page(1) does not name port $port"
  done
  local unit=$stage$unit_dir/tag-monitor.service
  local broker_example=$root/share/tag-monitor/mosquitto/tag-monitor-web.conf
  # GNUInstallDirs: /var for the prefix /usr, PREFIX/var otherwise.
  local var_dir=$prefix/var
  [ "$prefix" = /usr ] && var_dir=/var
  for example in "$broker_example" "$root/share/tag-monitor/mosquitto/tag-monitor-web-existing.conf"; do
    grep -qxF "http_dir $var_dir/lib/tag-monitor/web" "$example" || fail "$example: http_dir"
  done
  grep -qF "served=$var_dir/lib/tag-monitor/web" "$root/libexec/tag-monitor/tag-monitor-web-update" ||
    fail "tag-monitor-web-update does not make $var_dir/lib/tag-monitor/web"
  grep -qxF "ExecStart=$prefix/bin/tag-monitor" "$unit" || fail "$unit: ExecStart"
  grep -qxF "IPAddressAllow=$host" "$unit" || fail "$unit: IPAddressAllow"
  local mqtt_unit=$stage$unit_dir/tag-monitor-mqtt.service
  grep -qE "^ExecStart=$prefix/bin/tag-monitor-mqtt " "$mqtt_unit" || fail "$mqtt_unit: ExecStart"
  grep -qxF "EnvironmentFile=-$etc_dir/tag-monitor/mqtt.conf" "$mqtt_unit" ||
    fail "$mqtt_unit: EnvironmentFile"
  grep -qxF "LoadCredential=mqtt-password:$etc_dir/tag-monitor/mqtt-password" "$mqtt_unit" ||
    fail "$mqtt_unit: LoadCredential"
  [ "$(stat -c %a "$etc/tag-monitor/mqtt-password")" = 600 ] || fail "mqtt-password is not mode 0600"
  # The inventory's unit runs the program installed, with its settings, zone
  # map and password where the package puts them, the password root's alone.
  local inventory_unit=$stage$unit_dir/tag-monitor-inventory.service
  local inventory_etc=$etc_dir/tag-monitor-inventory
  grep -qE "^ExecStart=$prefix/bin/tag-monitor-inventory .*--zones $inventory_etc/zones " "$inventory_unit" ||
    fail "$inventory_unit: ExecStart"
  grep -qxF "EnvironmentFile=-$inventory_etc/inventory.conf" "$inventory_unit" ||
    fail "$inventory_unit: EnvironmentFile"
  grep -qxF "LoadCredential=password:$inventory_etc/password" "$inventory_unit" ||
    fail "$inventory_unit: LoadCredential"
  [ "$(stat -c %a "$etc/tag-monitor-inventory/password")" = 600 ] || fail "the inventory's password is not mode 0600"
  # The example zone map is all comments: each reader a zone of its own.
  ! grep -qvE '^(#.*)?$' "$etc/tag-monitor-inventory/zones" || fail "the example zone map has statements"
  # The bridge runs the monitor installed beside it, for this build's reader.
  "$root/bin/tag-monitor-mqtt" --help | grep -qF "(default $host)" ||
    fail "tag-monitor-mqtt's default reader name is not $host"
}

check_man() {
  command -v mandoc >/dev/null || skip "mandoc is not installed"
  for page in tag-monitor reader-sim tag-monitor-mqtt tag-monitor-inventory; do
    zcat "$man1/$page.1.gz" >"$stage/$page.1"
  done
  mandoc -T lint -W style "$stage/tag-monitor.1" "$stage/reader-sim.1" "$stage/tag-monitor-mqtt.1" \
    "$stage/tag-monitor-inventory.1" || fail "mandoc -T lint found the problems above"

  # Each option and fault of the help text, as its first word on a line of
  # its own; the page spells its hyphens as \-.
  local help page missing=()
  help=$("$root/bin/reader-sim" --help)
  page=$(zcat "$man1/reader-sim.1.gz" | sed 's/\\-/-/g')
  local names
  names=$(sed -n 's/^  \(-h, \)\{0,1\}\(--[a-z-]*\).*/\2/p' <<<"$help"
    sed -n '/^Faults/,/^$/s/^  \([a-z][a-z-]*\)\(=[A-Z]*\)\{0,1\}  .*/\1/p' <<<"$help")
  [ "$(wc -l <<<"$names")" -ge 15 ] || fail "too few options and faults read from --help: $names"
  for name in $names; do
    grep -qE -- "^\.[A-Z]+ (.*[ \"])?${name}([ =\"]|$)" <<<"$page" || missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] || fail "reader-sim(1) does not describe: ${missing[*]}"

  # tag-monitor-mqtt(1) names every option of its --help.
  help=$("$root/bin/tag-monitor-mqtt" --help)
  page=$(zcat "$man1/tag-monitor-mqtt.1.gz" | sed 's/\\-/-/g')
  names=$(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u)
  [ "$(wc -l <<<"$names")" -ge 15 ] || fail "too few options read from tag-monitor-mqtt --help: $names"
  missing=()
  for name in $names; do
    grep -qE -- "^\.[A-Z]+ (.*[ \"])?${name}([ =\"]|$)" <<<"$page" || missing+=("$name")
  done
  [ ${#missing[@]} -eq 0 ] || fail "tag-monitor-mqtt(1) does not describe: ${missing[*]}"

  # tag-monitor-inventory(1) names every option of its --help, and describes
  # each command of its usage in COMMANDS.
  help=$("$root/bin/tag-monitor-inventory" --help)
  page=$(zcat "$man1/tag-monitor-inventory.1.gz" | sed 's/\\-/-/g')
  names=$(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u)
  [ "$(wc -l <<<"$names")" -ge 10 ] || fail "too few options read from tag-monitor-inventory --help: $names"
  missing=()
  for name in $names; do
    grep -qE -- "^\.[A-Z]+ (.*[ \"])?${name}([ =\"]|$)" <<<"$page" || missing+=("$name")
  done
  local commands
  commands=$(sed -nE 's/^ *(usage: )?tag-monitor-inventory ([a-z]+) .*/\2/p' <<<"$help")
  [ "$(wc -l <<<"$commands")" -ge 4 ] || fail "too few commands read from tag-monitor-inventory --help: $commands"
  for name in $commands; do
    sed -n '/^\.SH COMMANDS/,/^\.SH /p' <<<"$page" | grep -qE "^\.[A-Z]+ \"?${name}([ \"]|$)" ||
      missing+=("command $name")
  done
  [ ${#missing[@]} -eq 0 ] || fail "tag-monitor-inventory(1) does not describe: ${missing[*]}"
}

check_units() {
  local unit_dir=$1
  command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
  # verify wants the programs where the units say they are: copies of the
  # units that point into the staging folder.
  local copies=$stage/verify
  mkdir -p "$copies"
  local units=(tag-monitor.service tag-monitor-mqtt.service tag-monitor-inventory.service)
  for unit in "${units[@]}"; do
    sed "s|^ExecStart=|ExecStart=$stage|" "$stage$unit_dir/$unit" >"$copies/$unit"
  done
  local out
  out=$(systemd-analyze verify --man=no "$copies"/*.service 2>&1) ||
    fail "systemd-analyze verify: $out"
  [ -z "$out" ] || fail "systemd-analyze verify: $out"
  for unit in "${units[@]}"; do
    systemd-analyze security --offline=yes --threshold=15 "$stage$unit_dir/$unit" | tail -1
    systemd-analyze security --offline=yes --threshold=15 "$stage$unit_dir/$unit" >/dev/null ||
      fail "$unit's exposure is above 1.5"
  done
}

case $part in
files) check_files "$4" "$5" "$6" ;;
man) check_man ;;
units) check_units "$4" ;;
*) fail "unknown part '$part'" ;;
esac
echo "install_test: $part: ok"
