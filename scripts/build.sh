#!/usr/bin/env bash
# Configures with a preset of CMakePresets.json and builds. PRESET picks the
# preset (default, debug, sanitize or release; "default" when unset), whose
# folder is build/ or build-PRESET/; BUILD_DIR picks another folder.
# BUILD_TARGETS builds only those targets. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-default}
if [ "$preset" = default ]; then
  build_dir=${BUILD_DIR:-build}
else
  build_dir=${BUILD_DIR:-build-$preset}
fi
werror=()
if [ -n "${TAG_MONITOR_WERROR:-}" ]; then
  werror=(-DTAG_MONITOR_WERROR="$TAG_MONITOR_WERROR")
fi
cmake --preset "$preset" -B "$build_dir" "${werror[@]}" "$@" >/dev/null
read -r -a targets <<<"${BUILD_TARGETS:-all}"
cmake --build "$build_dir" -j "$(nproc)" --target "${targets[@]}"
