#!/usr/bin/env bash
# tag-monitor-site zones, on the command as the package configures it
# (packaging/tag-monitor-site.in with a site of two readers): a zone map for
# tag-monitor-inventory with every reader a zone of its own, from the box's
# own site or from site files, and the errors of a file that is not a site
# file, each with its status and nothing on standard output.
#   site_zones_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
TEST=site_zones_test
fail() {
  echo "$TEST: FAILED: $*" >&2
  exit 1
}
rm -rf "$work"
mkdir -p "$work"
sed -e 's/@SITE_NAME@/north/' -e 's/@SITE_REVISION@/4/' \
  -e 's/@SITE_READER_LIST@/dock-1=10.0.0.1:7086 gate_3=10.0.0.3:7087/' \
  -e 's|@TAG_MONITOR_SITE_ACL@|/usr/share/tag-monitor/site/mosquitto.acl|' \
  "$source_dir/packaging/tag-monitor-site.in" >"$work/tag-monitor-site"
chmod +x "$work/tag-monitor-site"

cat >"$work/south.site" <<'SITE'
# Two docks and a lane
site south
revision 12

d-1   10.1.0.1
lane_2 10.1.0.2:7090
SITE
cat >"$work/east.site" <<'SITE'
site east
revision 1
e1 10.2.0.1
SITE

# ARGUMENTS (| between them), the status and the standard output expected,
# and a text standard error must hold (empty: must be empty).
expect() {
  local arguments=() out err status=0
  [ -n "$1" ] && IFS='|' read -r -a arguments <<<"$1"
  out=$(cd "$work" && ./tag-monitor-site zones "${arguments[@]}" 2>"$work/stderr") || status=$?
  err=$(cat "$work/stderr")
  [ "$status" = "$2" ] || fail "zones $1: status $status, expected $2 (stderr: $err)"
  [ "$out" = "$3" ] || fail "zones $1: expected
$3
got
$out"
  if [ -z "$4" ]; then
    [ -z "$err" ] || fail "zones $1: standard error: $err"
  else
    grep -qF -- "$4" <<<"$err" || fail "zones $1: standard error lacks '$4': $err"
  fi
}

north='# Site north, revision 4: a zone per reader. Readers that are one place
# go into one zone: "zone NAME READER..." (see tag-monitor-inventory(1)).
# dock-1 at 10.0.0.1:7086
zone dock-1 dock-1
# gate_3 at 10.0.0.3:7087
zone gate_3 gate_3'
south='# Site south, revision 12: a zone per reader. Readers that are one place
# go into one zone: "zone NAME READER..." (see tag-monitor-inventory(1)).
# d-1 at 10.1.0.1:7086
zone d-1 d-1
# lane_2 at 10.1.0.2:7090
zone lane_2 lane_2'
east='# Site east, revision 1: a zone per reader. Readers that are one place
# go into one zone: "zone NAME READER..." (see tag-monitor-inventory(1)).
# e1 at 10.2.0.1:7086
zone e1 e1'

expect "" 0 "$north" ""
expect "south.site" 0 "$south" ""
expect "south.site|east.site" 0 "$south

$east" ""

# The same reader in two files: the inventory would refuse the map.
printf 'site west\nrevision 3\nd-1 10.3.0.1\n' >"$work/west.site"
expect "south.site|west.site" 2 "" "reader d-1 is named twice (site south, then site west)"
# Errors name the file and line; the first file's map is not printed alone.
printf 'site bad\nrevision 1\ndock 10.0.0.9 extra\n' >"$work/bad.site"
expect "south.site|bad.site" 2 "" "bad.site:3: expected \"NAME ADDRESS[:PORT]\""
printf '# nothing but a comment\n' >"$work/empty.site"
expect "empty.site" 2 "" "empty.site: no site line"
printf 'dock-1 10.0.0.1\n' >"$work/headless.site"
expect "headless.site" 2 "" "headless.site:1: the first line must be \"site NAME\""
printf 'site a\nsite b\n' >"$work/twice.site"
expect "twice.site" 2 "" "twice.site:2: a second site line"
printf 'site a\nrevision x\n' >"$work/revision.site"
expect "revision.site" 2 "" "revision.site:2: expected \"revision N\""
expect "missing.site" 2 "" "missing.site: no such site file"

# What the box's map says is a zone map the inventory's grammar accepts:
# zone lines of names, and comments.
bad_lines=$(cd "$work" && ./tag-monitor-site zones south.site east.site |
  grep -vE '^(#.*|zone( [A-Za-z0-9._-]+){2,}|)$' || true)
[ -z "$bad_lines" ] || fail "lines that are not zone-map statements: $bad_lines"
echo "$TEST: ok"
