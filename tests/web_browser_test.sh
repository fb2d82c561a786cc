#!/usr/bin/env bash
# The live view end to end in a real headless Chromium (web_browser_test.js),
# in a network namespace of its own.
#   web_browser_test.sh BIN_DIR WEB_DIR BRIDGE|stand-in READER_PORT [SCREENSHOT]
# Without chromium, node, mosquitto or a way to make the namespace the test is
# skipped (status 77), except under CI=true.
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

[ $# -ge 4 ] || { echo "usage: web_browser_test.sh BIN_DIR WEB_DIR BRIDGE|stand-in READER_PORT [SCREENSHOT]" >&2; exit 2; }
for tool in "${CHROMIUM:-chromium}" node mosquitto mosquitto_pub mosquitto_sub mosquitto_passwd ip unshare; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done

if [ -z "${WEB_TEST_NAMESPACE:-}" ]; then
  namespace=(unshare --net)
  if [ "$(id -u)" -ne 0 ]; then
    namespace=(unshare --net --map-root-user)
  fi
  "${namespace[@]}" true 2>/dev/null || skip "cannot make a network namespace"
  WEB_TEST_NAMESPACE=1 exec "${namespace[@]}" bash "$0" "$@"
fi
ip link set lo up

args=(--bin "$1" --web "$2" --bridge "$3" --reader-port "$4")
if [ $# -ge 5 ]; then
  args+=(--screenshot "$5")
fi
exec node "$(dirname "$0")/web_browser_test.js" "${args[@]}"
