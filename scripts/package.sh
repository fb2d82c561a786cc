#!/usr/bin/env bash
# Builds the Debian package of tag-monitor for the reader at HOST:PORT, with
# the release preset, into build-release/ and prints the package's path:
#   scripts/package.sh 192.168.1.200 7086
# Without arguments the package is for 127.0.0.1:7086, where reader-sim
# listens. Install it with: sudo apt-get install ./build-release/tag-monitor_*.deb
set -euo pipefail
cd "$(dirname "$0")/.."
if [ $# -gt 2 ]; then
  echo "usage: scripts/package.sh [HOST [PORT]]" >&2
  exit 2
fi
host=${1:-127.0.0.1}
port=${2:-7086}
# Only the package's path goes to standard output.
scripts/deps.sh dpkg-dev file >&2
rm -f build-release/tag-monitor_*.deb
PRESET=release scripts/build.sh -DREADER_HOST="$host" -DREADER_PORT="$port" >&2
cpack --preset release >&2
ls "$PWD"/build-release/tag-monitor_*.deb
