#!/usr/bin/env bash
# scripts/package.sh builds a site's revision again only from the same site
# file: another file with a revision already built is refused before
# anything is built, naming the file, the record and the fix (raise the
# revision), status 2. Comments and spacing are not a change; a build that
# failed records nothing. dpkg-buildpackage and lintian are stand-ins first
# on the PATH (the record is the script's, not the compilers'), and
# BUILD_PACKAGE_DIR keeps the builds in the test's folder.
#   site_revision_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
TEST=site_revision_test
fail() {
  echo "$TEST: FAILED: $*" >&2
  exit 1
}
# package.sh installs its tools when they are missing: not from a test.
for tool in dpkg-dev debhelper file lintian; do
  [ "$(dpkg-query -W -f='${Status}' "$tool" 2>/dev/null)" = "install ok installed" ] ||
    { echo "$TEST: $tool is not installed: skipped"; exit 77; }
done
rm -rf "$work"
mkdir -p "$work/bin"
cat >"$work/bin/dpkg-buildpackage" <<'STUB'
#!/bin/sh
# Run in build-package/ARCH/SITE/src: the packages land one folder up.
echo "dpkg-buildpackage $*" >>"$BUILDS"
[ -z "${FAIL_BUILD:-}" ] || exit 1
: >../tag-monitor-site-north_1_amd64.deb
STUB
printf '#!/bin/sh\nexit 0\n' >"$work/bin/lintian"
chmod +x "$work/bin/dpkg-buildpackage" "$work/bin/lintian"
export BUILDS=$work/builds BUILD_PACKAGE_DIR=$work/packages PATH=$work/bin:$PATH
: >"$BUILDS"

site() {
  tr '|' '\n' <<<"$2" | sed 's/\\t/\t/g' >"$work/$1.site"
}
# package.sh FILE, expecting status STATUS; the builds it started are counted.
package() {
  local file=$work/$1.site want=$2 status=0 before
  before=$(wc -l <"$BUILDS")
  "$source_dir/scripts/package.sh" "$file" >"$work/out" 2>"$work/err" || status=$?
  [ "$status" = "$want" ] || fail "package.sh $1.site: status $status, not $want: $(tail -5 "$work/err")"
  built=$(($(wc -l <"$BUILDS") - before))
}

site a "site north|revision 1|r 10.0.0.1|s 10.0.0.2"
site a-comments "# the same readers, written otherwise|site   north||revision 1|r 10.0.0.1:7086|s\t10.0.0.2"
site b "site north|revision 1|r 10.0.0.1|t 10.0.0.3"
site b2 "site north|revision 2|r 10.0.0.1|t 10.0.0.3"
site c3 "site north|revision 3|r 10.0.0.9"
site d3 "site north|revision 3|r 10.0.0.8"

package a 0
[ "$built" = 1 ] || fail "revision 1 was not built"
package a 0
[ "$built" = 1 ] || fail "revision 1 from the same file was not built again"
package a-comments 0
[ "$built" = 1 ] || fail "revision 1 from the same readers, with comments, was not built"

package b 2
[ "$built" = 0 ] || fail "revision 1 from another file was built"
expected="package.sh: $work/b.site: site north revision 1 was built before from another site file ($work/a.site, recorded in $work/packages/sites/north): the same version would be another package, which apt does not install over the first; raise the revision (revision 2)"
[ "$(cat "$work/err")" = "$expected" ] || fail "package.sh b.site said:
$(cat "$work/err")
not:
$expected"

package b2 0
[ "$built" = 1 ] || fail "revision 2 was not built"
# Revision 1 is still a's, revision 2 b2's.
package a 0
package b 2

# A build that failed built nothing: another file may take its revision.
FAIL_BUILD=1 package c3 1
package d3 0
package c3 2
echo "$TEST: ok"
