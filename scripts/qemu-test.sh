#!/usr/bin/env bash
# Runs what was built for another architecture under qemu-user, through a
# binfmt_misc of its own: a user and mount namespace (Linux 6.7 or later) in
# which the kernel hands the target's programs to qemu, so that the tests can
# exec the built programs as they do natively. Nothing changes outside it.
#   scripts/qemu-test.sh arm64              # build with the arm64 preset, run every test
#   scripts/qemu-test.sh armhf -- CMD ARG…  # run CMD under the emulation
# Under qemu-user no seccomp filter can be installed: the tests that need one
# skip, saying so. Every other test must pass; a skip of any other test, or
# one for another reason, fails the run (CI=true's rule for skips is checked
# here instead, since these skips are expected).
set -euo pipefail
cd "$(dirname "$0")/.."

arch=${1:-}
case $arch in
arm64) qemu=aarch64 ;;
armhf) qemu=arm ;;
*)
  echo "usage: scripts/qemu-test.sh arm64|armhf [-- COMMAND...]" >&2
  exit 2
  ;;
esac
shift

if [ "${1:-}" = --inside ]; then
  # In the namespace: register the emulator, then run the command.
  shift
  mount -t binfmt_misc binfmt_misc /proc/sys/fs/binfmt_misc
  # Debian's rule for this architecture (magic and mask), with qemu itself
  # as the interpreter, opened now (F).
  sed -E "s|:[^:]*:[A-Z]*$|:/usr/bin/qemu-$qemu-static:F|" "/usr/lib/binfmt.d/qemu-$qemu.conf" \
    >/proc/sys/fs/binfmt_misc/register
  exec "$@"
fi

scripts/deps.sh qemu-user-static >&2
emulated() {
  unshare --user --map-root-user --mount "$0" "$arch" --inside "$@"
}
if [ "${1:-}" = -- ]; then
  shift
  emulated "$@"
  exit
fi

scripts/deps.sh --cross-tests "$arch" mandoc systemd mosquitto
PRESET=$arch scripts/build.sh
# libpq-dev is not multi-arch: the target's took the place of this machine's,
# which the tests that run scripts/package.sh natively still need (with a
# stand-in for the build, but its check of the libraries is real). The tests
# only run what is built, so the native one goes back before they start.
scripts/deps.sh >&2
# The reasons a test may skip under emulation: the seccomp tests' (as
# tests/support/seccomp_filter.h words it), and the MQTT restart test's half without
# broker persistence (tests/process/bridge_loss_test.cpp), whose emulated subscriber lags.
reasons=(-e "seccomp filters are refused here"
  -e "under emulation the subscriber cannot keep pace")
log=$(mktemp)
trap 'rm -f "$log"' EXIT
status=0
emulated env -u CI TAG_MONITOR_EMULATED=qemu-user ctest --preset "$arch" -j "$(nproc)" | tee "$log" ||
  status=$?
# ctest's own full log of the run, with each test's output.
details=build-$arch/Testing/Temporary/LastTest.log
[ "$status" -eq 0 ] || exit "$status"
mapfile -t skipped < <(sed -n 's/^.* - \(.*\) (Skipped)$/\1/p' "$log")
unexpected=()
for test in "${skipped[@]}"; do
  # The test's own output in the detailed log: from its "Test: NAME" line to the next test's.
  awk -v name="$test" '/^[0-9]+\/[0-9]+ Test: / { mine = ($NF == name) } mine' "$details" |
    grep -qF "${reasons[@]}" || unexpected+=("$test")
done
if [ ${#unexpected[@]} -ne 0 ]; then
  echo "qemu-test: FAILED: skipped for a reason not expected under qemu: ${unexpected[*]}" >&2
  exit 1
fi
echo "qemu-test: $arch: every test passed; skipped for their stated reasons: ${skipped[*]:-none}"
