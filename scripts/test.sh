#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. PRESET and
# BUILD_DIR work as for scripts/build.sh; extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
# mandoc, iproute2 and systemd for the man page, MQTT and unit checks;
# mosquitto, the broker of the MQTT bridge's tests; nodejs for the live
# view's model.
scripts/deps.sh mandoc iproute2 systemd mosquitto nodejs
scripts/build.sh "$@"
preset=${PRESET:-default}
# The preset's test settings (output on failure, time-out) in its own folder
# or in BUILD_DIR.
folder=()
if [ -n "${BUILD_DIR:-}" ]; then
  folder=(--test-dir "$BUILD_DIR")
fi
# Under CI=true a skipped test fails the run: on CI everything a test needs
# is installed, so a skip hides a test that did not run.
log=$(mktemp)
trap 'rm -f "$log"' EXIT
ctest --preset "$preset" "${folder[@]}" -j "$(nproc)" | tee "$log"
if [ "${CI:-}" = true ] && grep -q '^The following tests did not run:' "$log"; then
  echo "test.sh: tests were skipped, which CI does not allow (CI=true)" >&2
  exit 1
fi
