#!/bin/sh
# usage: sanitizer_reports.sh COMMAND [ARGUMENT...]
#
# Runs a test program of a sanitizer build and fails it when any process it
# ran reported: the address, leak and undefined-behaviour sanitizers of the
# program and of every program it starts write their reports into a folder of
# this run's own. A test that ends a tag-monitor or reader-sim it started, or
# only reads its standard output, would not notice that program's report; here
# the report ends up on standard error and the exit status is 1 whatever the
# test made of it. The options already set (halt_on_error=1, say) are kept.
set -u

reports=$(mktemp -d "${TMPDIR:-/tmp}/sanitizer_reports.XXXXXX") || exit 1
trap 'rm -rf "$reports"' EXIT
ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}log_path=$reports/report"
UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}log_path=$reports/report"
export ASAN_OPTIONS UBSAN_OPTIONS

"$@"
status=$?

for report in "$reports"/report.*; do
    [ -e "$report" ] || continue
    echo "sanitizer_reports.sh: a sanitizer report from process ${report##*.}:" >&2
    cat "$report" >&2
    status=1
done
exit "$status"
