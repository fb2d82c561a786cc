#!/usr/bin/env bash
# Builds everything, starts the simulated reader on 127.0.0.1:7086 and runs the
# monitor against it for DEMO_SECONDS seconds (default 20), or until Ctrl-C.
# Leaves no process behind either way.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh
scripts/build.sh
bin=${BUILD_DIR:-build}/bin
seconds=${DEMO_SECONDS:-20}

ready=$(mktemp)
"$bin/reader-sim" --tags 5 --rate 2 >"$ready" 2>/dev/null &
sim=$!
trap 'kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; rm -f "$ready"' EXIT

for _ in $(seq 100); do
  grep -q '^listening on' "$ready" && break
  kill -0 "$sim" 2>/dev/null || break
  sleep 0.05
done
if ! grep -q '^listening on' "$ready"; then
  echo "reader-sim did not start: is something else using port 7086?" >&2
  exit 1
fi
echo "# the simulated reader listens on 127.0.0.1:7086; tag-monitor runs for $seconds s (Ctrl-C ends it)" >&2
timeout --foreground "$seconds" "$bin/tag-monitor" || true
