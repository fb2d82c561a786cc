#!/usr/bin/env bash
# Builds the monitor and the simulated reader, starts the simulated reader on
# the build's reader address and port (127.0.0.1:7086 unless configured
# otherwise) and runs the monitor against it for DEMO_SECONDS seconds
# (default 20), or until Ctrl-C. Leaves no process behind either way.
#   scripts/demo.sh                              the demo
#   scripts/demo.sh --fault close-after=3 --rate 1
#                                                arguments go to reader-sim
#   READER_PORT=7190 scripts/demo.sh             configures the build for
#                                                another port first
#   scripts/demo.sh --view                       the live view instead, with
#                                                two doors and the site inventory
#                                                (scripts/view-demo.sh)
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${1:-}" = --view ]; then
  shift
  exec scripts/view-demo.sh "$@"
fi
scripts/deps.sh
build_dir=${BUILD_DIR:-build}
config=()
if [ -n "${READER_PORT:-}" ]; then
  config+=(-DREADER_PORT="$READER_PORT")
fi
BUILD_DIR=$build_dir BUILD_TARGETS="tag-monitor reader-sim" scripts/build.sh "${config[@]}"
bin=$build_dir/bin
seconds=${DEMO_SECONDS:-20}

out=$(mktemp)
err=$(mktemp)
"$bin/reader-sim" --tags 5 --rate 2 "$@" >"$out" 2>"$err" &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$out" "$err"' EXIT

for _ in $(seq 100); do
  grep -q '^listening on' "$out" && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^listening on' "$out"; then
  cat "$err" >&2
  port=$(sed -n 's/^READER_PORT:STRING=//p' "$build_dir/CMakeCache.txt")
  echo "reader-sim did not start. If port $port is taken, configure the build for another:" >&2
  echo "  READER_PORT=$((port + 1)) scripts/demo.sh" >&2
  exit 1
fi
echo "# the simulated reader is $(sed -n 's/^listening on //p' "$out");" \
  "tag-monitor runs for $seconds s (Ctrl-C ends it)" >&2
timeout --foreground "$seconds" "$bin/tag-monitor" || true
