#!/bin/sh
# One episode of three participants, the way a script would run them. Runs
# in a private /dev/shm where one can be had, so that it cannot meet a real
# episode on this machine.
set -u
bin=${1:?usage: demo.sh PATH-TO-FLOCKGATE}

if [ "${FLOCKGATE_PRIVATE_SHM:-}" != 1 ]; then
    here=$(dirname "$0")
    "$here/../tests/private-shm.sh" sh "$0" "$bin"
    status=$?
    [ "$status" != 77 ] && exit "$status"
    echo "(no private /dev/shm here: running against the real names)"
fi

echo "\$ flockgate 3 10 &   # first"
"$bin" 3 10 | sed 's/^/  first:  /' &
sleep 0.5
echo "\$ flockgate 3 10 &   # second"
"$bin" 3 10 | sed 's/^/  second: /' &
sleep 0.5
echo "\$ flockgate 3 10     # third, releases the others"
"$bin" 3 10 | sed 's/^/  third:  /'
wait
echo "all three passed the barrier"
