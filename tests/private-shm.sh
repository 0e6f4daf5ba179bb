#!/bin/sh
# Runs a command with a private, empty /dev/shm: its own mount namespace with
# a fresh tmpfs, as root directly and otherwise inside a user namespace. The
# semaphore names are system-wide, so no test may ever see the real ones.
# Exits 77 (skipped) when no namespace can be had.
set -u

if [ "${1:-}" = "--inside" ]; then
    shift
    mount -t tmpfs -o mode=1777,size=64m flockgate-test /dev/shm || exit 77
    FLOCKGATE_PRIVATE_SHM=1 exec "$@"
fi

# Inside a user namespace everybody looks like root; the suites that need
# the real root (another user's participant) look at this instead.
FLOCKGATE_OUTER_UID=$(id -u)
export FLOCKGATE_OUTER_UID

if [ "$FLOCKGATE_OUTER_UID" = 0 ]; then
    namespace="unshare --mount --propagation private"
else
    namespace="unshare --user --map-root-user --mount --propagation private"
fi

# Probe first, so that a missing namespace is a skip and not a failure.
if ! $namespace sh -c 'mount -t tmpfs none /dev/shm' >/dev/null 2>&1; then
    echo "SKIPPED: no private /dev/shm here ($namespace with a tmpfs was refused);" \
         "the tests never run against the machine's real semaphore names"
    exit 77
fi
exec $namespace "$0" --inside "$@"
