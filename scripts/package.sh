#!/usr/bin/env bash
# Builds the Debian packages of tag-monitor with debhelper and prints their
# paths, one a line:
#   scripts/package.sh [--arch amd64|arm64|armhf] [SITE-FILE | HOST [PORT]]
# SITE-FILE (told apart from a host by being a file) names a site, its
# revision and its readers (cmake/Site.cmake; docs/deploying.md, "Sites and
# boxes"): one package for the site, tag-monitor-site-NAME, version
# UPSTREAM-DEBREV+siteN for revision N, with a monitor per reader, the template units
# tag-monitor@NAME.service and tag-monitor-mqtt@NAME.service,
# tag-monitor-site.target for all of them and the tag-monitor-site command.
# HOST [PORT] (default 127.0.0.1 7086, where reader-sim listens) is a site of
# one reader: the package tag-monitor, with /usr/bin/tag-monitor and
# tag-monitor.service. Either way also tag-monitor-sim (reader-sim, for test
# benches; not for the boxes next to readers), tag-monitor-web (the live
# view, Architecture: all) once the build has one, and tag-monitor-inventory
# (the site inventory, once per broker like the live view; its unit is
# enabled and started on install) once the build has it.
# A site's revision is its package's version: a site and revision once built
# are built again only from the same site file (the same site, revision and
# readers; comments and spacing aside), which build-package/sites/SITE
# records; another file with the same revision is refused before anything is
# built, as apt would take its package for the one a box already has.
# BUILD_PACKAGE_DIR puts build-package/ elsewhere.
# --arch cross-builds with Debian's cross toolchain (crossbuild-essential-ARCH
# and the target's libraries through multiarch; installed when missing, which
# may upgrade this machine's own libraries: multiarch wants one version of a
# library for every architecture). The packages land in
# build-package/ARCH/NAME/ and pass lintian with no error and no warning.
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: scripts/package.sh [--arch amd64|arm64|armhf] [SITE-FILE | HOST [PORT]]" >&2
  exit 2
}
fail() {
  echo "package.sh: $*" >&2
  exit 2
}
# The message of a CMake script's error as one line: without CMake's heading,
# its call stack and its line breaks.
cmake_message() {
  awk '/^CMake Error/ { on = 1; next } /^Call Stack/ { on = 0 }
    on && NF { sub(/^ +/, ""); text = text (text == "" ? "" : " ") $0 } END { print text }'
}

arch=$(dpkg --print-architecture)
args=()
while [ $# -gt 0 ]; do
  case $1 in
  --arch) [ $# -ge 2 ] || usage; arch=$2; shift 2 ;;
  --arch=*) arch=${1#--arch=}; shift ;;
  -h | --help) usage ;;
  -*) fail "unknown option '$1'" ;;
  *) args+=("$1"); shift ;;
  esac
done
case $arch in
amd64 | arm64 | armhf) ;;
*) fail "--arch '$arch': one of amd64, arm64, armhf" ;;
esac
[ ${#args[@]} -le 2 ] || usage

version_line=$(head -1 packaging/changelog.Debian.in)
maintainer=$(sed -n 's/^set(TAG_MONITOR_MAINTAINER "\([^"]*\)".*/\1/p' packaging/CMakeLists.txt)
bridge=0 web=0
[ -f bridge/CMakeLists.txt ] && bridge=1
[ -f web/CMakeLists.txt ] && web=1
inventory=0
[ $bridge -eq 1 ] && [ -f inventory/program.cmake ] && inventory=1

# The site: its name, the main package's name and the build's settings.
readers=()
if [ ${#args[@]} -ge 1 ] && [ -f "${args[0]}" ]; then
  [ ${#args[@]} -eq 1 ] || fail "a site file takes no port: the ports are in the file"
  site_file=$(realpath "${args[0]}")
  # Checked before anything is built; the error names the line.
  listing=$(cmake -DSITE_FILE="$site_file" -P cmake/Site.cmake 2>&1) ||
    fail "$(cmake_message <<<"$listing")"
  site=$(sed -n '1s/^site //p' <<<"$listing")
  revision=$(sed -n '2s/^revision //p' <<<"$listing")
  mapfile -t readers < <(sed 1,2d <<<"$listing")
  # The site file as the check reads it: a change of comments or spacing
  # changes nothing built.
  checksum=$(sha256sum <<<"$listing" | cut -d' ' -f1)
  # A Debian package name is lower case, without '_'.
  package=tag-monitor-site-$(tr 'A-Z_' 'a-z-' <<<"$site")
  label=$site
else
  host=${args[0]:-127.0.0.1}
  port=${args[1]:-7086}
  message=$(cmake -DREADER_HOST="$host" -DREADER_PORT="$port" -P cmake/ReaderAddress.cmake 2>&1) ||
    fail "$(cmake_message <<<"$message")"
  site_file=""
  package=tag-monitor
  label=$host-$port
fi

# The tools, and for another architecture its compilers and the target's
# libraries that the dependencies are computed from. Only the packages' paths
# go to standard output.
needed=(dpkg-dev debhelper file lintian)
if [ "$arch" != "$(dpkg --print-architecture)" ]; then
  needed+=("crossbuild-essential-$arch" "libc6:$arch" "libstdc++6:$arch" "libgcc-s1:$arch")
fi
if [ $bridge -eq 1 ]; then
  needed+=("libmosquitto-dev:$arch" "libsqlite3-dev:$arch" "libssl-dev:$arch" "libpq-dev:$arch" nlohmann-json3-dev
    "pkg-config:$arch")
fi
scripts/deps.sh "${needed[@]}" >&2

packages_dir=$(realpath -m "${BUILD_PACKAGE_DIR:-build-package}")
if [ -n "$site_file" ]; then
  # REVISION CHECKSUM FILE a line, one per revision built.
  record=$packages_dir/sites/$site
  built_from=$(awk -v r="$revision" '$1 == r { print $2, $3 }' "$record" 2>/dev/null || true)
  if [ -n "$built_from" ] && [ "${built_from%% *}" != "$checksum" ]; then
    fail "$site_file: site $site revision $revision was built before from another site file (${built_from#* }, recorded in $record): the same version would be another package, which apt does not install over the first; raise the revision (revision $((revision + 1)))"
  fi
fi

work=$packages_dir/$arch/$label
rm -rf "$work"
mkdir -p "$work/src"
# The sources as they are in this checkout, committed or not, builds aside.
if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
  git ls-files -z --cached --others --exclude-standard |
    tar --null -T - --ignore-failed-read -cf - 2>/dev/null | tar -x -C "$work/src"
else
  tar --exclude='./build*' -cf - . | tar -x -C "$work/src"
fi
debian=$work/src/debian
mkdir -p "$debian"
cp -r packaging/debian/rules packaging/debian/source packaging/debian/not-installed "$debian/"
sed "s|@TAG_MONITOR_MAINTAINER@|$maintainer|" packaging/changelog.Debian.in >"$debian/changelog"
sed "s|@TAG_MONITOR_MAINTAINER@|$maintainer|" packaging/copyright.in >"$debian/copyright"

build_depends="debhelper-compat (= 13), cmake (>= 3.25), ninja-build"
if [ $bridge -eq 1 ]; then
  build_depends+=", libmosquitto-dev, libsqlite3-dev, libssl-dev, libpq-dev, nlohmann-json3-dev, pkg-config"
fi

# The main package: what runs next to the readers.
main_install=()
main_depends=""
if [ -n "$site_file" ]; then
  cp "$site_file" "$debian/site"
  # tag-monitor-site status reads the bridges' status files with jq.
  main_depends=", jq"
  echo 'BUILD_FLAGS = -DTAG_MONITOR_SITE_FILE=$(CURDIR)/debian/site' >"$debian/build.mk"
  # The maintainer scripts handle the target and the readers' instances
  # themselves (packaging/debian/site.*): each running one restarts once.
  echo 'SYSTEMD_FLAGS = --no-start --no-stop-on-upgrade' >>"$debian/build.mk"
  main_install+=(usr/lib/tag-monitor usr/bin/tag-monitor-site usr/share/man/man1/tag-monitor-site.1.gz
    usr/share/man/man1/tag-monitor.1.gz
    "lib/systemd/system/tag-monitor@*" lib/systemd/system/tag-monitor-site.target
    etc/tag-monitor/readers usr/share/tag-monitor/site)
  # The single reader's units, publisher and page are not a site's.
  printf '%s\n' lib/systemd/system/tag-monitor-mqtt.service usr/libexec/tag-monitor/tag-monitor-mqtt \
    >>"$debian/not-installed"
  # The site's readers, for the maintainer scripts: which instances are the
  # site's, which went with an upgrade.
  names=$(printf '%s\n' "${readers[@]}" | sed 's/ .*//' | tr '\n' ' ')
  for script in preinst postinst prerm postrm; do
    sed "s/@SITE_READERS@/${names% }/" "packaging/debian/site.$script" >"$debian/$package.$script"
  done
  # The site's revision is the package's: apt upgrades a box from one
  # revision to the next.
  upstream=$(sed -n '1s/^[^(]*(\([^)]*\)).*/\1/p' packaging/changelog.Debian.in)
  version_line="tag-monitor ($upstream+site$revision) unstable; urgency=medium"
  # The entry's date: when the site file changed, and always after the
  # upstream entry's (Debian wants each entry newer than the one before).
  upstream_date=$(sed -n '0,/^ -- /s/^ -- .*  \(.*\)$/\1/p' packaging/changelog.Debian.in)
  when=$(stat -c %Y "$site_file")
  after=$(($(date -d "$upstream_date" +%s) + 1))
  [ "$when" -ge "$after" ] || when=$after
  date=$(LC_ALL=C date -u -R -d "@$when")
  {
    printf '%s\n\n  * Site %s, revision %s; its readers:\n' "$version_line" "$site" "$revision"
    printf '    %s\n' "${readers[@]}"
    printf '\n -- %s  %s\n\n' "$maintainer" "$date"
    cat "$debian/changelog"
  } >"$debian/changelog.site"
  mv "$debian/changelog.site" "$debian/changelog"
  summary="tag monitors for the RFID readers of site $site"
  about=" This package is built for the site $site, revision $revision: a monitor
 for each of its readers, each with its reader's address built in, in
 /usr/lib/tag-monitor/NAME/tag-monitor. The template unit
 tag-monitor-mqtt@NAME.service publishes reader NAME's lines to an MQTT
 broker, tag-monitor@NAME.service sends them to the journal only; each runs
 in a sandbox that may reach only that reader (and the broker).
 tag-monitor-site.target starts every reader's bridge, and tag-monitor-site
 status lists the readers with their state.
 .
 Readers:"
  for reader in "${readers[@]}"; do
    about+=$'\n'"  ${reader% *} at ${reader#* }"
  done
else
  echo "BUILD_FLAGS = -DREADER_HOST=$host -DREADER_PORT=$port" >"$debian/build.mk"
  main_install+=(usr/bin/tag-monitor usr/share/man/man1/tag-monitor.1.gz lib/systemd/system/tag-monitor.service)
  [ -f deploy/CMakeLists.txt ] && main_install+=(usr/libexec/tag-monitor)
  summary="watch a UHF RFID reader and print a line per tag report"
  about=" This build talks to the reader at $host, TCP port $port. The unit
 tag-monitor.service runs the monitor in a sandbox, with its lines going to
 the journal."
fi
if [ $bridge -eq 1 ]; then
  if [ -n "$site_file" ]; then
    main_install+=("lib/systemd/system/tag-monitor-mqtt@*")
  else
    main_install+=(lib/systemd/system/tag-monitor-mqtt.service)
  fi
  main_install+=(usr/bin/tag-monitor-mqtt usr/share/man/man1/tag-monitor-mqtt.1.gz
    etc/tag-monitor/mqtt.conf etc/tag-monitor/mqtt-password)
fi
printf '%s\n' "${main_install[@]}" >"$debian/$package.install"
printf '%s\n' README.md docs >"$debian/$package.docs"
printf '%s\n' usr/bin/reader-sim usr/share/man/man1/reader-sim.1.gz >"$debian/tag-monitor-sim.install"
if [ $web -eq 1 ]; then
  # The page, its settings under /etc (a conffile), the command that makes
  # the served folder from the two (run by the maintainer scripts), the
  # broker's examples, and the command that applies a box's ACL block
  # (tag-monitor-site acl) to the broker.
  printf '%s\n' etc/tag-monitor/live-view.js usr/share/tag-monitor/web usr/share/tag-monitor/mosquitto \
    usr/libexec/tag-monitor/tag-monitor-web-update usr/libexec/tag-monitor/tag-monitor-broker-acl \
    >"$debian/tag-monitor-web.install"
  cp packaging/debian/web.postinst "$debian/tag-monitor-web.postinst"
  cp packaging/debian/web.postrm "$debian/tag-monitor-web.postrm"
  # The page was a set of conffiles in /etc/tag-monitor/web until 1.1.0-2:
  # they go on upgrade (a changed one is kept as FILE.dpkg-bak).
  cp packaging/debian/web.maintscript "$debian/tag-monitor-web.maintscript"
fi

if [ $inventory -eq 1 ]; then
  # The program, its page, its unit and its settings, zone map and password
  # file (conffiles: a zone change is a new version of this package only, or
  # an edit kept over upgrades), and the documents its page names, which
  # the other packages have under their own names.
  printf '%s\n' usr/bin/tag-monitor-inventory usr/share/man/man1/tag-monitor-inventory.1.gz \
    lib/systemd/system/tag-monitor-inventory.service etc/tag-monitor-inventory \
    'usr/share/doc/tag-monitor/docs/inventory.md usr/share/doc/tag-monitor-inventory/docs' \
    'usr/share/doc/tag-monitor/docs/mqtt.md usr/share/doc/tag-monitor-inventory/docs' \
    >"$debian/tag-monitor-inventory.install"
  cp packaging/debian/inventory.postrm "$debian/tag-monitor-inventory.postrm"
  # Its page names its documents where this package puts them; its unit is
  # enabled on install, as the live view's page is made live on install.
  echo 'BUILD_FLAGS += -DTAG_MONITOR_INVENTORY_DOCDIR=/usr/share/doc/tag-monitor-inventory' >>"$debian/build.mk"
  echo 'ENABLED_PACKAGES = tag-monitor-inventory' >>"$debian/build.mk"
fi

overrides="# Built by each site for its own readers, not uploaded to Debian's archive:
# there is no bug of the archive for the first entry to close."
for name in "$package" tag-monitor-sim $([ $web -eq 1 ] && echo tag-monitor-web) \
  $([ $inventory -eq 1 ] && echo tag-monitor-inventory); do
  printf '%s\n%s: initial-upload-closes-no-bugs [usr/share/doc/%s/changelog.Debian.gz:1]\n' \
    "$overrides" "$name" "$name" >"$debian/$name.lintian-overrides"
done
if [ $bridge -eq 1 ]; then
  printf '%s\n%s\n' "# The broker's password: root's alone; systemd hands it to the bridge as a credential." \
    "$package: non-standard-file-perm 0600 != 0644 [etc/tag-monitor/mqtt-password]" \
    >>"$debian/$package.lintian-overrides"
fi
if [ $inventory -eq 1 ]; then
  printf '%s\n%s\n' "# The broker's password: root's alone; systemd hands it to the inventory as a credential." \
    "tag-monitor-inventory: non-standard-file-perm 0600 != 0644 [etc/tag-monitor-inventory/password]" \
    >>"$debian/tag-monitor-inventory.lintian-overrides"
fi

{
  cat <<CONTROL
Source: tag-monitor
Section: net
Priority: optional
Maintainer: $maintainer
Build-Depends: $build_depends
Standards-Version: 4.6.2
Rules-Requires-Root: no

Package: $package
Architecture: any
Depends: \${shlibs:Depends}, \${misc:Depends}$main_depends
Provides: tag-monitor-site
Conflicts: tag-monitor-site
Replaces: tag-monitor-site
Suggests: mosquitto-clients, tag-monitor-sim
Description: $summary
 tag-monitor connects to one UHF RFID reader over TCP, sends it its start-up
 commands and prints one line for every frame the reader sends: a PRESENT
 line with the TID, EPC and signal strength of each tag report, a RECV line
 for anything else. It reconnects by itself after the reader is lost.
 .
$about
 .
 A machine runs one site's package: the packages of two sites conflict.

Package: tag-monitor-sim
Architecture: any
Depends: \${shlibs:Depends}, \${misc:Depends}
Breaks: tag-monitor (<< 1.1.0-2)
Replaces: tag-monitor (<< 1.1.0-2)
Description: simulated UHF RFID reader for testing tag-monitor
 reader-sim plays a UHF RFID reader on a TCP port: it answers the monitor's
 start-up commands and sends tag reports at a chosen rate, with faults a
 real reader or network can show (silence, resets, garbage, stalls, cut or
 bad frames). A tool for test benches, not for the machines next to readers.
CONTROL
  if [ $web -eq 1 ]; then
    cat <<CONTROL

Package: tag-monitor-web
Architecture: all
Depends: \${misc:Depends}
Suggests: mosquitto
Description: live view of the tag monitors of a site, in a web browser
 A page that shows which tags are present at which reader, since when, and
 whether each reader is alive, from the MQTT broker the tag monitors publish
 to; with an example configuration for a mosquitto broker that serves it.
CONTROL
  fi
  if [ $inventory -eq 1 ]; then
    cat <<CONTROL

Package: tag-monitor-inventory
Architecture: any
Depends: \${shlibs:Depends}, \${misc:Depends}
Suggests: mosquitto, mosquitto-clients, tag-monitor-web
Description: site inventory of the tag monitors' readers, once per MQTT broker
 tag-monitor-inventory reads what every reader's bridge publishes to the
 broker and keeps, for the whole site, where each tag is now, where it has
 been, what was at a zone at a given time and how long it has stood there.
 It publishes the site's events (a tag entered a zone, moved, left, stood
 too long) and status, and answers questions from its store on the command
 line. Readers are grouped into zones by a zone map under
 /etc/tag-monitor-inventory; a lost reader's tags are unknown, not gone.
 Its unit runs on the broker's box and is enabled on install.
CONTROL
  fi
} >"$debian/control"

echo "package.sh: building $package ($version_line) for $arch in $work" >&2
(cd "$work/src" && DEB_BUILD_OPTIONS=noddebs dpkg-buildpackage -a"$arch" -b -us -uc) >&2
mapfile -t debs < <(ls "$work"/*.deb)
lintian --fail-on error,warning "${debs[@]}" >&2 ||
  fail "lintian finds errors or warnings in the packages above"
if [ -n "$site_file" ] && [ -z "$built_from" ]; then
  mkdir -p "${record%/*}"
  echo "$revision $checksum $site_file" >>"$record"
fi
printf '%s\n' "${debs[@]}"
