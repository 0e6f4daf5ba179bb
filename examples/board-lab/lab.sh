#!/bin/sh
# lab.sh BOARD...: runs board-test.sh on every BOARD at once, over ssh, and
# fails when the test of any board fails. Each board must reach the etcd
# cluster at ETCDCTL_ENDPOINTS (passed on here); credentials, where the
# cluster wants them, live in each board's own environment, never on a
# command line. LAB_SSH is the ssh command (default: ssh).
set -eu

here=$(dirname "$0")
: "${ETCDCTL_ENDPOINTS:?needs the etcd endpoints that every board reaches}"
run=$(date +%Y%m%d%H%M%S)-$$
count=$#

pids=
for board in "$@"; do
    ${LAB_SSH:-ssh} "$board" \
        "ETCDCTL_ENDPOINTS='$ETCDCTL_ENDPOINTS' sh -s -- '$board' $count '$run'" \
        <"$here/board-test.sh" >"$board.log" 2>&1 &
    pids="$pids $!"
done

status=0
for pid in $pids; do
    board=$1
    shift
    if wait "$pid"; then
        echo "$board: passed"
    else
        echo "$board: FAILED (see $board.log)"
        status=1
    fi
done
exit "$status"
