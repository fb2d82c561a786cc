#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test. PRESET and
# BUILD_DIR work as for scripts/build.sh; extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
# mandoc, iproute2 and systemd for the man page, MQTT and unit checks;
# mosquitto, the broker of the MQTT bridge's tests.
scripts/deps.sh mandoc iproute2 systemd mosquitto
scripts/build.sh "$@"
preset=${PRESET:-default}
# The preset's test settings (output on failure, time-out) in its own folder
# or in BUILD_DIR.
folder=()
if [ -n "${BUILD_DIR:-}" ]; then
  folder=(--test-dir "$BUILD_DIR")
fi
ctest --preset "$preset" "${folder[@]}" -j "$(nproc)"
