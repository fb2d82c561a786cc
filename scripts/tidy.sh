#!/usr/bin/env bash
# Runs clang-tidy, with the project's .clang-tidy files, over every source
# file of the project and the project's headers they include; fails on any
# finding. Benchmarks and fuzzers included: it configures (without building)
# a clang build with both turned on into build-tidy/ (or $BUILD_DIR) for its
# compile_commands.json. Needs clang, clang-tidy and libbenchmark-dev.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-tidy}
cmake -S . -B "$build_dir" -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
    -DTAG_MONITOR_BENCH=ON -DTAG_MONITOR_FUZZ=ON >/dev/null

sources=$(sed -n 's/^ *"file": "\(.*\)",\{0,1\}$/\1/p' "$build_dir/compile_commands.json" | sort -u)
headers="^$PWD/(net|common|reader|monitor|sim|bridge|inventory|harness|tests|bench|fuzz)/"
# xargs fails when any clang-tidy did; --quiet leaves only the findings.
echo "$sources" | xargs -P "${TIDY_JOBS:-2}" -n 1 \
    clang-tidy -p "$build_dir" --quiet --warnings-as-errors='*' --header-filter="$headers" \
    2> >(grep -v -e '^[0-9]* warnings\? generated\.$' -e '^Suppressed [0-9]* warnings' \
        -e '^Use -header-filter' -e '^[0-9]* warnings\? treated as errors$' >&2)
echo "clang-tidy: no findings in $(echo "$sources" | wc -l) files"
