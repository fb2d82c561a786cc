#!/usr/bin/env bash
# Configures with a preset of CMakePresets.json and builds. PRESET picks the
# preset (default, debug, sanitize, release, arm64 or armhf; "default" when
# unset), whose folder CMakePresets.json names; BUILD_DIR picks another
# folder. BUILD_TARGETS builds only those targets. Extra arguments go to cmake.
set -euo pipefail
cd "$(dirname "$0")/.."
preset=${PRESET:-default}
folder=()
if [ -n "${BUILD_DIR:-}" ]; then
  folder=(-B "$BUILD_DIR")
fi
werror=()
if [ -n "${TAG_MONITOR_WERROR:-}" ]; then
  werror=(-DTAG_MONITOR_WERROR="$TAG_MONITOR_WERROR")
fi
cmake --preset "$preset" "${folder[@]}" "${werror[@]}" "$@" >/dev/null
read -r -a targets <<<"${BUILD_TARGETS:-all}"
if [ -n "${BUILD_DIR:-}" ]; then
  cmake --build "$BUILD_DIR" -j "$(nproc)" --target "${targets[@]}"
else
  cmake --build --preset "$preset" -j "$(nproc)" --target "${targets[@]}"
fi
