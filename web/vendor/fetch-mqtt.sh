#!/usr/bin/env bash
# usage: web/vendor/fetch-mqtt.sh [VERSION SHA512-INTEGRITY]
#
# Fetches mqtt.js from the npm registry with `npm pack` (the registry npm is
# configured with), checks the archive against the integrity recorded here,
# and puts its browser bundle and licence beside this script. Only those two
# files are committed, so building and testing the page need no registry.
# To move to another version, pass it with its integrity, as `npm view
# mqtt@VERSION dist.integrity` prints it, and update the defaults below.
set -euo pipefail

version=${1:-5.17.0}
integrity=${2:-sha512-ZW1PXUkJ6EwnLHy68r6r9eHpmaSB1HEE1vA+w3PgKrto2xV/iB1eNAoaTxpgopovYlAnokkvO3b9S5NgCLGb+Q==}
here=$(cd "$(dirname "$0")" && pwd)

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
(cd "$work" && npm pack --silent "mqtt@$version" >/dev/null)
archive=$work/mqtt-$version.tgz
[ -f "$archive" ] || { echo "fetch-mqtt: npm pack made no $archive" >&2; exit 1; }

actual="sha512-$(openssl dgst -sha512 -binary "$archive" | base64 -w0)"
if [ "$actual" != "$integrity" ]; then
  echo "fetch-mqtt: mqtt@$version does not match the expected integrity" >&2
  echo "  expected $integrity" >&2
  echo "  got      $actual" >&2
  exit 1
fi

tar -xzf "$archive" -C "$work" package/dist/mqtt.min.js package/LICENSE.md
install -m 644 "$work/package/dist/mqtt.min.js" "$here/mqtt.min.js"
install -m 644 "$work/package/LICENSE.md" "$here/mqtt.LICENSE.md"
echo "$version" >"$here/mqtt.VERSION"
echo "fetch-mqtt: mqtt.js $version ($integrity) in $here"
