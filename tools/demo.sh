#!/bin/sh
# One episode of three participants, run the way a script would run them.
# Runs in a private /dev/shm where one can be had, so that it cannot meet a
# real episode on this machine.
# usage: demo.sh [EMULATOR] PATH-TO-FLOCKGATE (an emulator such as qemu-arm
# runs a binary of another architecture).
set -u
[ $# -ge 1 ] || { echo "usage: demo.sh [EMULATOR] PATH-TO-FLOCKGATE" >&2; exit 2; }

if [ "${FLOCKGATE_PRIVATE_SHM:-}" != 1 ]; then
    "$(dirname "$0")/../tests/private-shm.sh" sh "$0" "$@"
    status=$?
    [ "$status" != 77 ] && exit "$status"
    echo "(no private /dev/shm here: the demonstration uses the real names)"
fi

# Each participant's lines show when it exits: on a pipe or in a file its
# output is buffered until then.
participant() {
    participant_out=$(mktemp)
    participant_name=$1
    shift
    "$@" 3 10 >"$participant_out"
    participant_status=$?
    sed "s/^/  $participant_name: /" "$participant_out"
    rm -f "$participant_out"
    return "$participant_status"
}

echo "\$ flockgate 3 10 &    # first participant, waits"
participant first "$@" &
first=$!
sleep 0.3
echo "\$ flockgate 3 10 &    # second participant, waits"
participant second "$@" &
second=$!
sleep 0.3
echo "\$ flockgate 3 10      # third participant, releases the others"
participant third "$@"
third=$?
wait "$first"
first=$?
wait "$second"
second=$?
if [ "$first$second$third" = 000 ]; then
    echo "the barrier was passed: an episode of three, all exit with status 0"
    exit 0
fi
echo "exit statuses: first $first, second $second, third $third"
exit 1
