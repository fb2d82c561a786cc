#!/usr/bin/env bash
# For every fuzz target (each fuzz/TARGET.cpp that defines
# LLVMFuzzerTestOneInput), which must have a folder of seeds
# fuzz/corpus/TARGET/ (a target without seeds fails): runs the
# target once on each seed (any crash fails), then fuzzes it for
# FUZZ_SECONDS seconds (default 30; 0 replays only) starting from a copy of
# its seeds, so the folder in the repo stays as it is; the targets are fuzzed
# side by side, FUZZ_JOBS at a time (default: one per core; a fuzzer uses
# one). The targets come from
# a fuzz build in build-fuzz/ (or $BUILD_DIR):
#   BUILD_DIR=build-fuzz scripts/build.sh -DCMAKE_CXX_COMPILER=clang++ \
#     -DTAG_MONITOR_FUZZ=ON -DTAG_MONITOR_TESTS=OFF
# An input that makes a target fail is kept as BUILD_DIR/fuzz-artifacts/TARGET-*.
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${BUILD_DIR:-build-fuzz}
seconds=${FUZZ_SECONDS:-30}
artifacts=$build_dir/fuzz-artifacts
mkdir -p "$artifacts"
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT

# Seeds left behind by a target that is gone fail too.
for seeds in fuzz/corpus/*/; do
    if [ ! -f "fuzz/$(basename "$seeds").cpp" ]; then
        echo "fuzz.sh: $seeds has no fuzz target fuzz/$(basename "$seeds").cpp" >&2
        exit 1
    fi
done
targets=()
for source in $(grep -l LLVMFuzzerTestOneInput fuzz/*.cpp); do
    target=$(basename "$source" .cpp)
    seeds=fuzz/corpus/$target/
    if [ -z "$(find "$seeds" -type f 2>/dev/null)" ]; then
        echo "fuzz.sh: fuzz target $target has no seeds in $seeds" >&2
        exit 1
    fi
    fuzzer=$build_dir/bin/$target
    if [ ! -x "$fuzzer" ]; then
        echo "fuzz.sh: fuzz target $target is not built: no $fuzzer" >&2
        exit 1
    fi
    # Files (not a folder) as arguments: each runs once, and nothing is added.
    echo "# $target: $(find "$seeds" -type f | wc -l) seeds" >&2
    find "$seeds" -type f -print0 | xargs -0 "$fuzzer" -artifact_prefix="$artifacts/$target-" \
        2>"$scratch/replay.log" || {
        cat "$scratch/replay.log" >&2
        echo "fuzz.sh: $target failed on a seed" >&2
        exit 1
    }
    targets+=("$target")
done

# TARGET fuzzed from a copy of its seeds; its status goes to
# $scratch/TARGET.status, its log to $scratch/TARGET.log.
fuzz_one() {
    local target=$1 status=0
    cp -r "fuzz/corpus/$target/" "$scratch/$target"
    "$build_dir/bin/$target" "$scratch/$target" -max_total_time="$seconds" -max_len=4096 \
        -artifact_prefix="$artifacts/$target-" -print_final_stats=1 2>"$scratch/$target.log" || status=$?
    echo "$status" >"$scratch/$target.status"
}
if [ "$seconds" -gt 0 ]; then
    jobs_at_once=${FUZZ_JOBS:-$(nproc)}
    for target in "${targets[@]}"; do
        while [ "$(jobs -rp | wc -l)" -ge "$jobs_at_once" ]; do
            wait -n || true # the status is in the target's file
        done
        fuzz_one "$target" &
    done
    wait
    failed=0
    for target in "${targets[@]}"; do
        echo "# $target: fuzzed for $seconds s" >&2
        if [ "$(cat "$scratch/$target.status")" != 0 ]; then
            cat "$scratch/$target.log" >&2
            echo "fuzz.sh: $target failed; the input is in $artifacts/" >&2
            failed=1
            continue
        fi
        # The last status line and the totals: executions, speed, corpus.
        grep -E '^#[0-9]+.*(DONE|pulse)|^stat::(number_of_executed_units|average_exec_per_sec|new_units_added|peak_rss_mb)' \
            "$scratch/$target.log" | tail -n 5 >&2
    done
    [ "$failed" -eq 0 ] || exit 1
fi
