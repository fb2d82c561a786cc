#!/usr/bin/env bash
# A site's upgrade from one revision to the next, as root on this machine (CI
# runs it): scripts/package.sh builds revision 1 of a site with readers a, b
# and c, and revision 2 with d added and c removed. Revision 1 is installed
# with the site's target and every reader's bridge enabled and two settings
# files changed; then revision 2 is installed over it:
#  - apt's order: revision 2's version is the greater;
#  - d's units, monitor and settings exist; the target wants a, b and d;
#  - c's instances were stopped and disabled, its monitor, units and (unchanged)
#    settings are gone;
#  - the running instances of a and b were restarted once, and the target
#    started (which starts d's bridge);
#  - the changed settings files were kept;
#  - tag-monitor-site acl prints revision 2's block, an account per reader,
#    and the unit gives each bridge its reader's account;
# and dpkg --purge leaves nothing behind.
# systemd is seldom PID 1 where this runs, so the maintainer scripts run with
# a stand-in: in a mount namespace of its own /run/systemd/system exists (the
# scripts' test for a running systemd), and systemctl and deb-systemd-invoke
# are stand-ins first on the PATH that record each call, is-enabled going on
# to the real systemctl working on the unit files (--root=/). Enabling and
# disabling are real: links in /etc/systemd/system.
#   tests/install/site_upgrade_test.sh
set -euo pipefail
cd "$(dirname "$0")/../.."
export PATH=$PATH:/usr/sbin:/sbin

TEST=site_upgrade_test
. tests/install/lib.sh
[ "$(id -u)" -eq 0 ] || fail "installs packages: run it as root"
package=tag-monitor-site-upgrade-test
if dpkg-query -W "$package" >/dev/null 2>&1; then
  fail "$package is installed already; remove it first (dpkg --purge $package)"
fi

step "building revisions 1 and 2"
printf '%s\n' "site upgrade-test" "revision 1" "a 192.0.2.1" "b 192.0.2.2" "c 192.0.2.3" >"$work/rev1.site"
printf '%s\n' "site upgrade-test" "revision 2" "a 192.0.2.1" "b 192.0.2.2" "d 192.0.2.4:7087" >"$work/rev2.site"
# Both build in the same folder (the site's name): the first is kept aside.
# The builds' logs are shown only when a build fails.
build() {
  scripts/package.sh "$work/rev$1.site" 2>"$work/build$1.log" | grep "/${package}_" ||
    fail "revision $1 does not build: $(tail -20 "$work/build$1.log")"
}
built=$(build 1)
rev1=$work/$(basename "$built")
cp "$built" "$rev1"
rev2=$(build 2)
v1=$(dpkg-deb -f "$rev1" Version) v2=$(dpkg-deb -f "$rev2" Version)
[[ $v1 == *+site1 && $v2 == *+site2 ]] || fail "the versions $v1 and $v2 do not carry the revisions"
dpkg --compare-versions "$v2" gt "$v1" || fail "$v2 is not greater than $v1: apt would not upgrade"

record_paths "$rev1" "$rev2"

# The stand-ins for a running systemd.
stubs=$work/bin calls=$work/calls
mkdir -p "$stubs"
: >"$calls"
cat >"$stubs/systemctl" <<STUB
#!/bin/sh
echo "systemctl \$*" >>"$calls"
for word in "\$@"; do
  case \$word in
  enable | disable | is-enabled) exec /usr/bin/systemctl --root=/ "\$@" ;;
  esac
done
exit 0
STUB
cat >"$stubs/deb-systemd-invoke" <<STUB
#!/bin/sh
echo "deb-systemd-invoke \$*" >>"$calls"
STUB
chmod +x "$stubs/systemctl" "$stubs/deb-systemd-invoke"
# dpkg -i DEB with systemd standing in.
install_with_systemd() {
  unshare --mount sh -c 'mount -t tmpfs tmpfs /run/systemd && mkdir /run/systemd/system &&
    PATH="$0:$PATH" dpkg -i "$1"' "$stubs" "$1" >"$work/dpkg.log" 2>&1 ||
    fail "dpkg -i $1: $(cat "$work/dpkg.log")"
}
wants=/etc/systemd/system/multi-user.target.wants

step "revision 1: readers a, b, c; the target and their bridges enabled; two settings changed"
installed_packages=("$package")
install_with_systemd "$rev1"
systemctl --quiet enable tag-monitor-site.target tag-monitor-mqtt@a.service tag-monitor-mqtt@b.service \
  tag-monitor-mqtt@c.service 2>/dev/null
for unit in tag-monitor-site.target tag-monitor-mqtt@a.service tag-monitor-mqtt@c.service; do
  [ -L "$wants/$unit" ] || fail "systemctl enable $unit made no link"
done
echo "MQTT_OPTIONS=--username tag-monitor-site-upgrade-test" >>/etc/tag-monitor/mqtt.conf
echo "READER_OPTIONS=--leave-after 30" >>/etc/tag-monitor/readers/a.conf
cp /etc/tag-monitor/mqtt.conf "$work/mqtt.conf"
cp /etc/tag-monitor/readers/a.conf "$work/a.conf"

step "revision 2: d added, c removed"
: >"$calls"
install_with_systemd "$rev2"
[ "$(dpkg-query -W -f='${Version}' "$package")" = "$v2" ] || fail "$package is not at $v2"

# d is there, c is not.
[ -x /usr/lib/tag-monitor/d/tag-monitor ] || fail "no monitor for d"
[ -f /lib/systemd/system/tag-monitor-mqtt@d.service.d/reader.conf ] || fail "no drop-in for d's bridge"
[ -f /etc/tag-monitor/readers/d.conf ] || fail "no settings for d"
verdict=$(systemd-analyze verify tag-monitor-mqtt@d.service tag-monitor-site.target 2>&1) ||
  fail "systemd-analyze verify: $verdict"
[ -z "$verdict" ] || fail "systemd-analyze verify: $verdict"
grep -qxF "Wants=tag-monitor-mqtt@a.service tag-monitor-mqtt@b.service tag-monitor-mqtt@d.service" \
  /lib/systemd/system/tag-monitor-site.target || fail "the target does not want a, b and d"
for path in /usr/lib/tag-monitor/c /lib/systemd/system/tag-monitor-mqtt@c.service.d \
  /lib/systemd/system/tag-monitor@c.service.d /etc/tag-monitor/readers/c.conf "$wants/tag-monitor-mqtt@c.service"; do
  [ ! -e "$path" ] && [ ! -L "$path" ] || fail "$path is still there"
done
[ "$(tag-monitor-site readers)" = "$(printf '%s\n' "a 192.0.2.1:7086" "b 192.0.2.2:7086" "d 192.0.2.4:7087")" ] ||
  fail "tag-monitor-site readers: $(tag-monitor-site readers)"
# The broker's block is revision 2's: an account per reader, c's gone. The
# unit gives each bridge its reader's account after the options, so the box's
# one account of revision 1 in mqtt.conf no longer counts.
acl=$(tag-monitor-site acl)
[ "$(sed -n '1p;$p' <<<"$acl")" = "$(printf '%s\n' "# tag-monitor-site upgrade-test begin (revision 2)" \
  "# tag-monitor-site upgrade-test end")" ] || fail "tag-monitor-site acl is not revision 2's block: $acl"
[ "$(grep -v '^#' <<<"$acl")" = "$(for reader in a b d; do
  printf '%s\n' "user tag-monitor-site-upgrade-test/$reader" "topic write tag-monitor/$reader/#"
done)" ] || fail "tag-monitor-site acl: $acl"
grep -qE '^ExecStart=.* \$MQTT_OPTIONS .*\$READER_OPTIONS .*--username tag-monitor-site-upgrade-test/%i$' \
  /lib/systemd/system/tag-monitor-mqtt@.service || fail "the unit does not give the reader's account last"

# What the maintainer scripts asked of systemd.
count() {
  grep -cxF "$1" "$calls" || true
}
[ "$(count "deb-systemd-invoke stop tag-monitor-mqtt@c.service")" = 1 ] || fail "c's bridge was not stopped: $(cat "$calls")"
[ "$(count "deb-systemd-invoke stop tag-monitor@c.service")" = 1 ] || fail "c's monitor was not stopped: $(cat "$calls")"
for reader in a b; do
  [ "$(grep -c "@$reader\.service" "$calls")" = 1 ] ||
    fail "reader $reader's units were not restarted once: $(grep "@$reader\." "$calls")"
  [ "$(count "deb-systemd-invoke try-restart tag-monitor@$reader.service tag-monitor-mqtt@$reader.service")" = 1 ] ||
    fail "reader $reader's units were not restarted: $(cat "$calls")"
done
[ "$(count "deb-systemd-invoke start tag-monitor-site.target")" = 1 ] ||
  fail "the enabled target was not started (d's bridge with it): $(cat "$calls")"
! grep -E "(restart|stop) .*tag-monitor-site.target" "$calls" ||
  fail "the target was stopped or restarted: its bridges would restart twice"

# The changed settings are kept as they were.
cmp -s /etc/tag-monitor/mqtt.conf "$work/mqtt.conf" || fail "the changed mqtt.conf was not kept"
cmp -s /etc/tag-monitor/readers/a.conf "$work/a.conf" || fail "the changed a.conf was not kept"
leftovers=$(find /etc/tag-monitor -name '*.dpkg-*')
[ -z "$leftovers" ] || fail "dpkg left: $leftovers"

step "dpkg --purge"
dpkg --purge "$package" >/dev/null
installed_packages=()
left=()
add_left_behind
for link in "$wants"/tag-monitor-site.target "$wants"/tag-monitor-mqtt@*.service; do
  [ -L "$link" ] && left+=("$link")
done
[ ${#left[@]} -eq 0 ] || fail "left behind: ${left[*]}"
step "ok: $v1 to $v2"
