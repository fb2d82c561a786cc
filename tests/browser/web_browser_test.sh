#!/usr/bin/env bash
# The live view end to end in a real headless Chromium (web_browser_test.js),
# in a network namespace of its own (private_loopback.sh).
#   web_browser_test.sh BIN_DIR WEB_DIR BRIDGE READER_PORT [SCREENSHOT]
# Without chromium, node or mosquitto the test is skipped (status 77), except
# under CI=true.
set -euo pipefail
export PATH=$PATH:/usr/sbin:/sbin

skip() {
  if [ "${CI:-}" = true ]; then
    echo "web_browser_test: FAILED: $* (CI installs it: scripts/deps.sh)" >&2
    exit 1
  fi
  echo "web_browser_test: skipped: $*" >&2
  exit 77
}

[ $# -ge 4 ] || { echo "usage: web_browser_test.sh BIN_DIR WEB_DIR BRIDGE READER_PORT [SCREENSHOT]" >&2; exit 2; }
for tool in "${CHROMIUM:-chromium}" node mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

args=(--bin "$1" --web "$2" --bridge "$3" --reader-port "$4")
if [ $# -ge 5 ]; then
  args+=(--screenshot "$5")
fi
here=$(dirname "$0")
# On this machine's loopback, one at a time, where no namespace can be made.
exec "$here/../private_loopback.sh" "${TMPDIR:-/tmp}/tag-monitor-web-browser-test.lock" \
  node "$here/web_browser_test.js" "${args[@]}"
