#!/usr/bin/env bash
# Installs the Debian packages that building and testing need, when missing.
# A package may name its architecture, NAME:ARCH (libgtest-dev:arm64 for a
# cross build); one without is this machine's (or an Architecture: all one).
# A foreign architecture is added to dpkg first.
set -euo pipefail

# iproute2: the end-to-end tests bring up the loopback of their own network.
# libmosquitto-dev, nlohmann-json3-dev and pkg-config: the MQTT bridge;
# libsqlite3-dev: its spool and the inventory's store; libssl-dev: the
# inventory's event ids (SHA-256); libpq-dev: the inventory's store on
# PostgreSQL.
#
# --cross ARCH stands for what building the programs for ARCH needs: Debian's
# cross toolchain and the target's libraries through multiarch;
# --cross-tests ARCH for that and the test framework built for ARCH.
native=$(dpkg --print-architecture)
#
# libpq-dev is not multi-arch: installing another architecture's removes
# this machine's own. TAG_MONITOR_DEPS_AHEAD=1 leaves it out, for CI's
# install ahead of time while native steps still build with the native one;
# each cross step installs it itself when it comes.
cross() {
  local arch=$1 pq="libpq-dev:$1"
  [ "${TAG_MONITOR_DEPS_AHEAD:-}" = 1 ] && pq=
  echo "crossbuild-essential-$arch" "libc6:$arch" "libstdc++6:$arch" "libgcc-s1:$arch" \
    "libmosquitto-dev:$arch" "libsqlite3-dev:$arch" "libssl-dev:$arch" $pq "pkg-config:$arch" \
    nlohmann-json3-dev
}
packages=(cmake ninja-build g++ libgtest-dev libgmock-dev iproute2 pkg-config libmosquitto-dev
  libsqlite3-dev libssl-dev libpq-dev nlohmann-json3-dev)
while [ $# -gt 0 ]; do
  case $1 in
  --cross | --cross-tests)
    [ $# -ge 2 ] || { echo "deps.sh: $1 needs an architecture" >&2; exit 2; }
    read -r -a more <<<"$(cross "$2")"
    packages+=("${more[@]}")
    [ "$1" = --cross-tests ] && packages+=("libgtest-dev:$2" "libgmock-dev:$2")
    shift 2
    ;;
  *)
    packages+=("$1")
    shift
    ;;
  esac
done

installed() {
  local name=${1%%:*} arch=$native
  [[ $1 == *:* ]] && arch=${1#*:}
  # dpkg-query -W NAME lists the package of every architecture installed.
  dpkg-query -W -f='${db:Status-Status} ${Architecture}\n' "$name" 2>/dev/null |
    grep -qE "^installed ($arch|all)$"
}

# A foreign libpq-dev asked for takes the place of this machine's: asking
# apt for both at once fails, so the native one is not asked for then.
for package in "${packages[@]}"; do
  if [[ $package == libpq-dev:* ]] && [ "${package#*:}" != "$native" ]; then
    kept=()
    for other in "${packages[@]}"; do
      [ "$other" = libpq-dev ] || [ "$other" = "libpq-dev:$native" ] || kept+=("$other")
    done
    packages=("${kept[@]}")
    break
  fi
done

missing=()
foreign=()
for package in "${packages[@]}"; do
  installed "$package" || missing+=("$package")
  if [[ $package == *:* ]] && [ "${package#*:}" != "$native" ] &&
    ! dpkg --print-foreign-architectures | grep -qx "${package#*:}"; then
    foreign+=("${package#*:}")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
if [ "$(id -u)" -ne 0 ]; then
  sudo="sudo"
fi
for arch in $(printf '%s\n' "${foreign[@]}" | sort -u); do
  echo "adding the architecture $arch" >&2
  $sudo dpkg --add-architecture "$arch"
done
echo "installing: ${missing[*]}" >&2
if printf '%s\n' "${missing[@]}" | grep -v ":$native\$" | grep -q ':'; then
  # What a cross build costs the host, said before apt does it.
  echo "note: multiarch wants one version of a library for every architecture, so installing" \
    "another architecture's libraries may upgrade this machine's own (libc6, libssl3, ...)" >&2
fi
$sudo apt-get update -qq
$sudo env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"
