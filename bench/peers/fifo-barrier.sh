#!/bin/sh
# fifo-barrier.sh DIR COUNT TIMEOUT: a barrier in POSIX sh, as a script
# author would write one. A mkdir lock guards an arrival count kept in a file;
# each early arrival waits on a FIFO of its own, which the last one writes.
set -u
dir=$1 n=$2 timeout=$3
fifo=$dir/wait.$$
mkfifo "$fifo" || exit 1
until mkdir "$dir/lock" 2>/dev/null; do :; done
count=0
[ -f "$dir/count" ] && read -r count <"$dir/count"
count=$((count + 1))
if [ "$count" -ge "$n" ]; then
    rm -f "$dir/count" "$fifo"
    rmdir "$dir/lock"
    for other in "$dir"/wait.*; do
        [ -p "$other" ] && echo go >"$other"
    done
    exit 0
fi
echo "$count" >"$dir/count"
rmdir "$dir/lock"
timeout "$timeout" sh -c 'read -r line <"$1"' sh "$fifo"
status=$?
rm -f "$fifo"
# Like flockgate, a failed participant clears the episode's state.
[ "$status" = 0 ] || rm -f "$dir/count"
exit "$status"
