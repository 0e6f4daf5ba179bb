#!/bin/sh
# One episode of three participants, run the way a script would run them.
# Runs in a private /dev/shm where one can be had, so that it cannot meet a
# real episode on this machine.
set -u
bin=${1:?usage: demo.sh PATH-TO-FLOCKGATE}

if [ "${FLOCKGATE_PRIVATE_SHM:-}" != 1 ]; then
    "$(dirname "$0")/../tests/private-shm.sh" sh "$0" "$bin"
    status=$?
    [ "$status" != 77 ] && exit "$status"
    echo "(no private /dev/shm here: the demonstration uses the real names)"
fi

# Each participant's lines appear when it exits: on a pipe its output is
# buffered until then.
participant() {
    "$bin" 3 10 | sed "s/^/  $1: /"
}

echo "\$ flockgate 3 10 &    # first participant, waits"
participant first &
first=$!
sleep 0.3
echo "\$ flockgate 3 10 &    # second participant, waits"
participant second &
second=$!
sleep 0.3
echo "\$ flockgate 3 10      # third participant, releases the others"
out=$(mktemp)
"$bin" 3 10 >"$out"; third=$?
sed "s/^/  third: /" "$out"
rm -f "$out"
wait $first $second
[ "$third" = 0 ] && echo "the barrier was passed: an episode of three, exit status 0"
exit "$third"
