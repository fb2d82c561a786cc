#!/usr/bin/env bash
# The live view's cost in Chromium under a site's load (bench/web_bench.js), in
# a network namespace of its own. Arguments go to web_bench.js, such as
# --minutes 1 for a short run; the full run takes 10 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
exec "$here/../tests/private_loopback.sh" "${TMPDIR:-/tmp}/tag-monitor-web-bench.lock" \
  node "$here/web_bench.js" --web "$here/../web" "$@"
