#!/usr/bin/env bash
# The end-to-end benchmark in one command: installs what is missing, builds
# with the benchmarks into build-bench/ (or $BUILD_DIR), runs e2e_bench in a
# network namespace of its own, and draws the chart from its results.
# Arguments go to e2e_bench (e.g. --reports 200000 --rounds 7 --seconds 30);
# the results land in $BUILD_DIR/e2e-results (or $BENCH_OUT).
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/deps.sh libbenchmark-dev gnuplot-nox
build_dir=${BUILD_DIR:-build-bench}
out=${BENCH_OUT:-$build_dir/e2e-results}
BUILD_DIR=$build_dir scripts/build.sh -DTAG_MONITOR_BENCH=ON -DTAG_MONITOR_TESTS=OFF
mkdir -p "$out"

{
  echo "date: $(date -u '+%Y-%m-%d %H:%M UTC')"
  echo "commit: $(git rev-parse --short HEAD 2>/dev/null || echo unknown)"
  echo "nproc: $(nproc)"
  echo "CPU: $(grep -m1 'model name' /proc/cpuinfo | cut -d: -f2- | sed 's/^ *//')"
  echo "kernel: $(uname -r)"
  echo "load average before the run: $(cut -d' ' -f1-3 /proc/loadavg)"
} | tee "$out/machine.txt"

"$build_dir/bin/e2e_bench" --bin "$build_dir/bin" --out "$out" "$@" | tee "$out/report.txt"

for term in svg png; do
  gnuplot -e "results='$out'; term='$term'" bench/chart.gp >"$out/chart.$term"
done
echo "results and chart: $out/"
