#!/bin/sh
# fifo-barrier.sh DIR COUNT TIMEOUT: a barrier in POSIX sh, as a script
# author would write one. Each arrival appends its pid to a list; the one
# whose line is the COUNT-th releases the others by writing to the FIFO each
# early arrival waits on. Appends are atomic, so there is no lock to spin on.
set -u
dir=$1 n=$2 timeout=$3
fifo=$dir/wait.$$
mkfifo "$fifo" || exit 1
echo $$ >>"$dir/arrivals"
position=0
while read -r pid; do
    position=$((position + 1))
    [ "$pid" = $$ ] && break
done <"$dir/arrivals"

if [ "$position" -eq "$n" ]; then
    rm -f "$fifo"
    # Moving the list away lets the next arrival start a new episode.
    mv "$dir/arrivals" "$dir/released.$$"
    while read -r pid; do
        [ "$pid" = $$ ] || echo go >"$dir/wait.$pid"
    done <"$dir/released.$$"
    rm -f "$dir/released.$$"
    exit 0
fi

# shellcheck disable=SC2016 # $1 is the inner shell's own argument
timeout "$timeout" sh -c 'read -r line <"$1"' sh "$fifo"
status=$?
rm -f "$fifo"
# Like flockgate, a failed participant clears the episode's state.
[ "$status" = 0 ] || rm -f "$dir/arrivals"
exit "$status"
