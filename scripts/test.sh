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
if [ "$preset" = default ]; then
  build_dir=${BUILD_DIR:-build}
else
  build_dir=${BUILD_DIR:-build-$preset}
fi
ctest --test-dir "$build_dir" -j "$(nproc)" --output-on-failure --timeout 300
