#!/bin/sh
# usage: private_loopback.sh LOCK_FILE COMMAND [ARGUMENT...]
#
# Runs COMMAND in a network namespace of its own whose only interface is a
# loopback that is up. The end-to-end tests run the built tag-monitor, whose
# reader address (127.0.0.1:7086 by default) is fixed when it is built: in a
# namespace of their own, another program on that port can neither break them
# nor be disturbed by them, and they can run beside each other.
#
# Where no namespace can be made (no unshare or ip, or the kernel or the
# container refuses it) the command runs on the machine's loopback, as one
# holding LOCK_FILE, so that the commands sharing that file run one at a time.
# TAG_MONITOR_PRIVATE_LOOPBACK=0 asks for that fallback.
set -u

lock=$1
shift

# Root may make a network namespace directly; anyone else, and root in a
# container without the capability, through a user namespace of its own.
# Prints the unshare options that work, or why none does (and fails).
namespace_options() {
    for options in "--net" "--user --map-root-user --net"; do
        # shellcheck disable=SC2086 # the options are words on purpose
        if why=$(unshare $options ip link set lo up 2>&1); then
            echo "$options"
            return 0
        fi
    done
    echo "${why:-unshare failed}" | tail -n 1
    return 1
}

if [ "${TAG_MONITOR_PRIVATE_LOOPBACK:-1}" = 0 ]; then
    why="TAG_MONITOR_PRIVATE_LOOPBACK=0"
elif result=$(namespace_options); then
    # shellcheck disable=SC2086
    exec unshare $result sh -c 'ip link set lo up && exec "$@"' private_loopback "$@"
else
    why=$result
fi
echo "private_loopback.sh: no network namespace of its own ($why);" \
    "running on this machine's loopback, one at a time" >&2
exec flock "$lock" "$@"
