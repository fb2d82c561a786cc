#!/usr/bin/env bash
# The live view's cost in Chromium under a site's load (bench/web_bench.js), in
# a network namespace of its own. Arguments go to web_bench.js, such as
# --minutes 1 for a short run; the full run takes 10 minutes.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
if [ -z "${WEB_BENCH_NAMESPACE:-}" ]; then
  namespace=(unshare --net)
  if [ "$(id -u)" -ne 0 ]; then
    namespace=(unshare --net --map-root-user)
  fi
  WEB_BENCH_NAMESPACE=1 exec "${namespace[@]}" bash "$0" "$@"
fi
ip link set lo up
exec node "$here/web_bench.js" --web "$here/../web" "$@"
