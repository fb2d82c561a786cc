#!/usr/bin/env bash
# scripts/package.sh on a faulty site file: before building anything, one
# line on standard error naming the file, the line and the reason (no CMake
# heading, call stack or line breaks), and status 2.
#   site_error_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
source_dir=$1 work=$2
mkdir -p "$work"
file=$work/faulty.site
failed=0
# Each case: the file's lines (| between them), then => and the message after "FILE".
cases=(
  "site a|revision 1|r 1.2.3=>:3: reader 'r': '1.2.3' is not a dotted-decimal IPv4 address of at most 15 characters, such as 192.168.1.200"
  "site a|revision 1|r 10.0.0.1|s 10.0.0.1:7086=>:4: reader 's' has the address 10.0.0.1:7086 of reader 'r' on line 3"
  "site a|r 10.0.0.1=>: no 'revision N' line: add 'revision 1' after the site line, and one more for each change of the file"
)
for case in "${cases[@]}"; do
  tr '|' '\n' <<<"${case%%=>*}" >"$file"
  expected="package.sh: $file${case#*=>}"
  status=0
  actual=$("$source_dir/scripts/package.sh" "$file" 2>&1 >/dev/null) || status=$?
  if [ "$status" -ne 2 ] || [ "$actual" != "$expected" ]; then
    printf 'site_error_test: FAILED: %s\n  expected (2): %s\n  got (%s): %s\n' "${case%%=>*}" "$expected" \
      "$status" "$actual" >&2
    failed=1
  fi
done
exit "$failed"
