#!/bin/sh
# etcdctl-barrier.sh ENDPOINTS PREFIX COUNT TIMEOUT: a barrier through etcd
# in POSIX sh with etcdctl, as a script author would write one. Each arrival
# puts a key of its own on a lease and counts the arrival keys; the one that
# counts COUNT puts the ready key, and the others watch for it from the
# revision of their own arrival, so a ready key written in between is not
# missed. Every key is on its writer's lease, revoked on the way out.
set -u
endpoints=$1 prefix=$2 n=$3 timeout=$4
ctl() { ETCDCTL_API=3 etcdctl --endpoints="$endpoints" "$@"; }

lease=$(ctl lease grant "$((timeout + 10))" | cut -d' ' -f2) || exit 1
[ -n "$lease" ] || exit 1
status=1
# The revision of the put is in its header: {"header":{...,"revision":R,...}}.
revision=$(ctl put -w json --lease="$lease" "$prefix/arrived/$lease" "$n" |
    sed 's/.*"revision":\([0-9]*\).*/\1/')
if [ -n "$revision" ]; then
    count=$(ctl get -w json --prefix --keys-only "$prefix/arrived/" |
        sed 's/.*"count":\([0-9]*\).*/\1/')
    if [ "$count" -ge "$n" ] 2>/dev/null; then
        ctl put --lease="$lease" "$prefix/ready" "$lease" >/dev/null && status=0
    else
        # etcdctl watch runs the command after -- on each event and never
        # ends by itself: the command ends it at the first.
        # shellcheck disable=SC2016 # $PPID is the inner shell's own
        timeout "$timeout" env ETCDCTL_API=3 etcdctl --endpoints="$endpoints" watch \
            --rev="$revision" "$prefix/ready" -- sh -c 'kill "$PPID"' >/dev/null 2>&1
        [ $? -eq 124 ] || status=0
    fi
fi
ctl lease revoke "$lease" >/dev/null
exit "$status"
