#!/bin/sh
# redis-barrier.sh PORT COUNT TIMEOUT: a barrier through a Redis server on
# loopback. INCR counts the arrivals; early arrivals BLPOP a release list with
# a timeout; the last arrival resets the count and pushes COUNT - 1 releases.
set -u
port=$1 n=$2 timeout=$3
cli="redis-cli -h 127.0.0.1 -p $port"
count=$($cli INCR barrier:count) || exit 1
if [ "$count" -ge "$n" ]; then
    $cli DEL barrier:count >/dev/null
    releases=""
    i=1
    while [ "$i" -lt "$n" ]; do
        releases="$releases 1"
        i=$((i + 1))
    done
    # shellcheck disable=SC2086 # one argument per release
    $cli RPUSH barrier:release $releases >/dev/null
    exit 0
fi
[ -n "$($cli BLPOP barrier:release "$timeout")" ] && exit 0
# Like flockgate, a failed participant clears the episode's state.
$cli DEL barrier:count >/dev/null
exit 1
