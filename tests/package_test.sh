#!/usr/bin/env bash
# The Debian package as a site meets it, on this machine (as root; CI runs it):
# lintian finds no error in it; dpkg -i installs it; tag-monitor is on the
# PATH and, with nothing listening, prints CONNECT FAILED and ends with status
# 255; its man pages are found; the programs carry the hardening flags;
# systemd-analyze verifies both units and rates each at 1.5 or less; the MQTT
# bridge runs the installed monitor; dpkg --purge leaves nothing behind.
#   tests/package_test.sh build-release/tag-monitor_VERSION_ARCH.deb
set -euo pipefail
cd "$(dirname "$0")/.."
export PATH=$PATH:/usr/sbin:/sbin

fail() {
  echo "package_test: FAILED: $*" >&2
  exit 1
}
step() {
  echo "package_test: $*"
}

if [ $# -ne 1 ] || [ ! -f "$1" ]; then
  fail "usage: tests/package_test.sh PACKAGE.deb"
fi
[ "$(id -u)" -eq 0 ] || fail "installs a package: run it as root"
deb=$(realpath "$1")
if dpkg-query -W tag-monitor >/dev/null 2>&1; then
  fail "tag-monitor is installed already; remove it first (dpkg --purge tag-monitor)"
fi

step "lintian"
# Errors fail the test; warnings are shown.
status=0
report=$(lintian --fail-on error "$deb" 2>&1) || status=$?
grep -v '^running with root' <<<"$report" || true
[ "$status" -eq 0 ] || fail "lintian reports errors (above)"

# Which of the package's paths the machine had before, to tell what is left
# behind from what was there all along.
mapfile -t paths < <(dpkg-deb --fsys-tarfile "$deb" | tar -t | sed 's|^\./|/|; s|/$||' | grep -v '^$')
existing=()
for path in "${paths[@]}"; do
  [ -e "$path" ] && existing+=("$path")
done

step "dpkg -i"
installed=0
cleanup() {
  if [ "$installed" -eq 1 ]; then
    dpkg --purge tag-monitor >/dev/null 2>&1 || true
  fi
}
trap cleanup EXIT
dpkg -i "$deb" >/dev/null
installed=1

step "tag-monitor on the PATH, nothing listening"
[ "$(command -v tag-monitor)" = /usr/bin/tag-monitor ] || fail "tag-monitor is not /usr/bin/tag-monitor"
# A network namespace of its own: no reader there, whatever this machine runs.
status=0
output=$(unshare --net sh -c 'ip link set lo up && exec tag-monitor' 2>&1) || status=$?
[ "$output" = "CONNECT FAILED" ] || fail "tag-monitor printed '$output'"
[ "$status" -eq 255 ] || fail "tag-monitor ended with status $status"
[[ $(reader-sim --version) =~ ^reader-sim\ [0-9.]+$ ]] || fail "reader-sim --version"

step "man pages"
for page in tag-monitor reader-sim tag-monitor-mqtt; do
  [ "$(man -w "$page")" = "/usr/share/man/man1/$page.1.gz" ] || fail "man -w $page"
done

step "hardening"
for program in /usr/bin/tag-monitor /usr/bin/reader-sim /usr/bin/tag-monitor-mqtt; do
  # Whole outputs first: grep -q ending a pipe early would fail it.
  dynamic=$(readelf -d "$program")
  headers=$(readelf -lW "$program")
  symbols=$(readelf -W --dyn-syms "$program")
  grep -q 'FLAGS.*BIND_NOW' <<<"$dynamic" || fail "$program: no BIND_NOW"
  grep -q GNU_RELRO <<<"$headers" || fail "$program: no RELRO"
  grep -q __stack_chk_fail <<<"$symbols" || fail "$program: no stack protector"
  grep -q __printf_chk <<<"$symbols" || fail "$program: not fortified"
done

step "systemd units"
units=(/usr/lib/systemd/system/tag-monitor.service /usr/lib/systemd/system/tag-monitor-mqtt.service)
verdict=$(systemd-analyze verify "${units[@]}" 2>&1) || fail "systemd-analyze verify: $verdict"
[ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
for unit in "${units[@]}"; do
  systemd-analyze security --offline=yes --threshold=15 "$unit" | tail -1
  systemd-analyze security --offline=yes --threshold=15 "$unit" >/dev/null ||
    fail "$unit's exposure is above 1.5"
done
[ "$(stat -c %a /etc/tag-monitor/mqtt-password)" = 600 ] || fail "/etc/tag-monitor/mqtt-password is not 0600"

step "the MQTT bridge runs the installed monitor"
# No reader and no broker in a namespace of its own: the monitor ends with
# status 255 and the bridge, after its bounded wait for the broker, with 3.
status=0
output=$(unshare --net sh -c 'ip link set lo up && exec timeout 30 tag-monitor-mqtt --broker 127.0.0.1' 2>&1) ||
  status=$?
[ "$status" -eq 3 ] || fail "tag-monitor-mqtt ended with status $status: $output"
grep -qF "the monitor ended with status 255" <<<"$output" || fail "tag-monitor-mqtt printed: $output"

step "dpkg --purge"
dpkg --purge tag-monitor >/dev/null
installed=0
! dpkg-query -W tag-monitor >/dev/null 2>&1 || fail "tag-monitor is still known to dpkg"
left=()
for path in "${paths[@]}"; do
  if [ -e "$path" ] && ! printf '%s\n' "${existing[@]}" | grep -qxF "$path"; then
    left+=("$path")
  fi
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
step "ok: ${#paths[@]} paths installed and removed"
