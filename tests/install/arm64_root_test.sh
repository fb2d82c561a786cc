#!/usr/bin/env bash
# The arm64 packages installed as a user would, in an arm64 Debian made with
# mmdebstrap from this machine's configured Debian mirror, run under
# qemu-user through a binfmt_misc of its own (a user, mount and PID namespace;
# Linux 6.7 or later; nothing changes outside): dpkg -i, the programs from
# the PATH, the units present, dpkg --purge leaving nothing behind.
#   tests/install/arm64_root_test.sh PACKAGE.deb...   (scripts/package.sh --arch arm64 ...)
# Making the root takes minutes (about 8 on a CI machine); ROOT_TARBALL=FILE
# keeps it in FILE and uses it again when it is there.
set -euo pipefail
cd "$(dirname "$0")/../.."

fail() {
  echo "arm64_root_test: FAILED: $*" >&2
  exit 1
}
step() {
  echo "arm64_root_test: $*"
}

if [ "${1:-}" = --inside ]; then
  shift
  root=$1 tarball=$2
  shift 2
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # A static qemu, opened now (F): it runs inside the root, whose libraries
  # are arm64's.
  sed -E "s|:[^:]*:[A-Z]*$|:/usr/bin/qemu-aarch64-static:F|" /usr/lib/binfmt.d/qemu-aarch64.conf \
    >/proc/sys/fs/binfmt_misc/register
  mount -t proc proc /proc
  if [ ! -s "$tarball" ]; then
    step "mmdebstrap: an arm64 root from $(sed -n 's/^URIs: //p;s/^deb \([^ ]*\) .*/\1/p' \
      /etc/apt/sources.list.d/*.sources /etc/apt/sources.list 2>/dev/null | head -1)"
    # The mirror and suite this machine is configured with.
    # libmosquitto1, libsqlite3-0: the bridge's libraries, so that dpkg -i finds what it depends on.
    mmdebstrap --mode=root --arch=arm64 --variant=minbase --include=libmosquitto1,libsqlite3-0 --skip=output/mknod \
      --format=tar "$(sed -n 's/^Suites: \([^ ]*\).*/\1/p' /etc/apt/sources.list.d/debian.sources | head -1)" \
      "$tarball" /etc/apt/sources.list.d/debian.sources
  fi
  # The devices come from this machine (bound below): a user namespace may not make them.
  tar -C "$root" --exclude="./dev/*" -xf "$tarball"
  for dir in dev proc sys; do
    mkdir -p "$root/$dir"
    mount --rbind "/$dir" "$root/$dir"
  done
  mkdir -p "$root/tmp/debs"
  cp "$@" "$root/tmp/debs/"
  [ "$(chroot "$root" dpkg --print-architecture)" = arm64 ] || fail "the root is not arm64"
  cat >"$root/tmp/check.sh" <<'CHECK'
set -eu
cd /tmp/debs
snapshot() {
  find / -xdev \( -path /tmp -o -path /proc -o -path /sys -o -path /dev -o -path /var/cache \
    -o -path /var/log \) -prune -o -print | sort
}
snapshot >/tmp/before
names=$(for deb in ./*.deb; do dpkg-deb -f "$deb" Package; done)
echo "arm64_root_test: dpkg -i $(echo $names)"
dpkg -i ./*.deb >/dev/null
dpkg-query -W -f='arm64_root_test: installed ${Package} ${Version} ${Architecture}\n' $names
echo "arm64_root_test: $(reader-sim --version)"
if command -v tag-monitor-mqtt >/dev/null; then
  echo "arm64_root_test: $(tag-monitor-mqtt --version)"
fi
for monitor in /usr/bin/tag-monitor /usr/lib/tag-monitor/*/tag-monitor; do
  [ -x "$monitor" ] || continue
  # No reader answers here: CONNECT FAILED, status 255.
  status=0
  out=$(timeout 20 "$monitor") || status=$?
  echo "arm64_root_test: $monitor: $(echo "$out" | head -3), status $status"
  if [ "$out" != "CONNECT FAILED" ] || [ "$status" -ne 255 ]; then
    echo "arm64_root_test: $monitor: expected CONNECT FAILED and status 255" >&2
    exit 1
  fi
done
echo "arm64_root_test: units: $(cd /lib/systemd/system && echo tag-monitor*)"
[ -n "$(ls /lib/systemd/system/tag-monitor*)" ]
dpkg --purge $names >/dev/null
snapshot >/tmp/after
diff /tmp/before /tmp/after
CHECK
  # The checks in a network of their own: no reader, whatever this machine reaches.
  unshare --net sh -c 'ip link set lo up && exec chroot "$0" sh /tmp/check.sh' "$root" || fail "in the arm64 root (above; diff: < removed, > left behind)"
  step "ok"
  exit 0
fi

[ $# -ge 1 ] || fail "usage: tests/install/arm64_root_test.sh PACKAGE.deb..."
debs=()
for deb in "$@"; do
  [ -f "$deb" ] || fail "no such package: $deb"
  debs+=("$(realpath "$deb")")
done
scripts/deps.sh mmdebstrap qemu-user-static >&2
root=$(mktemp -d)
tarball=${ROOT_TARBALL:-$root.tar}
trap 'rm -rf "$root" "$root.go"; [ -n "${ROOT_TARBALL:-}" ] || rm -f "$root.tar"' EXIT
# The namespace maps every id to itself (root may set such a map; unshare's
# options would need /etc/subuid), so the root's files keep their owners.
fifo=$root.go
mkfifo "$fifo"
unshare --user --mount --pid --fork sh -c 'read -r _ <"$0" && exec "$@"' "$fifo" \
  "$0" --inside "$root" "$(realpath -m "$tarball")" "${debs[@]}" &
namespaced=$!
for _ in $(seq 100); do
  [ "$(readlink /proc/$namespaced/ns/user)" != "$(readlink /proc/self/ns/user)" ] && break
  sleep 0.05
done
echo '0 0 65536' >"/proc/$namespaced/uid_map"
echo '0 0 65536' >"/proc/$namespaced/gid_map"
echo go >"$fifo"
wait "$namespaced"
