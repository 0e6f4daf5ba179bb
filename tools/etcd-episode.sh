#!/bin/sh
# etcd-episode.sh [EMULATOR] BINARY: starts one etcd member of its own on
# free loopback ports, with its data in a temporary directory, runs an
# episode of three participants of BINARY (flockgate-etcd) through it, under
# EMULATOR (qemu-arm, say) for a binary of another processor, checks their
# lines, and stops the member again, also on failure.
set -eu
case $# in
    1) emulator="" binary=$1 ;;
    2) emulator=$1 binary=$2 ;;
    *) echo "usage: etcd-episode.sh [EMULATOR] BINARY" >&2; exit 2 ;;
esac
work=$(mktemp -d)
member=""
# shellcheck disable=SC2317 # called by the trap
cleanup() {
    if [ -n "$member" ]; then
        kill "$member" 2>/dev/null || true
        wait "$member" 2>/dev/null || true
    fi
    rm -rf "$work"
}
trap cleanup EXIT
# sh runs the EXIT trap on an exit alone; a signal exits, so that it runs.
trap 'exit 129' HUP
trap 'exit 130' INT
trap 'exit 143' TERM
port() { python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'; }
client="http://127.0.0.1:$(port)"
peer="http://127.0.0.1:$(port)"
etcd --name episode --data-dir "$work/data" --listen-client-urls "$client" \
    --advertise-client-urls "$client" --listen-peer-urls "$peer" \
    --initial-advertise-peer-urls "$peer" --initial-cluster "episode=$peer" \
    >"$work/etcd.log" 2>&1 &
member=$!
tries=0
until ETCDCTL_API=3 etcdctl --endpoints "$client" endpoint health >/dev/null 2>&1; do
    tries=$((tries + 1))
    [ "$tries" -lt 100 ] || { cat "$work/etcd.log"; echo "etcd did not start" >&2; exit 1; }
    sleep 0.1
done
for i in 1 2 3; do
    ${emulator:+"$emulator"} "$binary" --endpoints "$client" --name check 3 30 >"$work/out$i" 2>&1 &
    eval "pid$i=\$!"
    [ "$i" = 3 ] && break
    # The next one starts once this one is counted.
    tries=0
    until [ "$(ETCDCTL_API=3 etcdctl --endpoints "$client" get --prefix --keys-only \
        /flockgate/check/arrived/ | grep -c .)" = "$i" ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 300 ] || { echo "participant $i never arrived" >&2; exit 1; }
        sleep 0.1
    done
done
status=0
for i in 1 2 3; do
    eval "wait \$pid$i" || status=1
    printf '%s processes have arrived, waiting for the left %s\nProcesses sync succeed.\n' \
        "$i" "$((3 - i))" >"$work/expected$i"
    diff -u "$work/expected$i" "$work/out$i" || status=1
done
keys_under() {
    ETCDCTL_API=3 etcdctl --endpoints "$client" get --prefix --keys-only "$1" | grep -c . || true
}
# The release takes the arrivals at once; what the participants that passed
# leave on their leases (joined/, gate, released) goes as the leases run out,
# within the default TTL of 5 s.
for prefix in /flockgate/check/arrived/ /flockgate/check/waiting/; do
    [ "$(keys_under "$prefix")" = 0 ] || { echo "arrivals left under $prefix" >&2; status=1; }
done
tries=0
until [ "$(keys_under /flockgate/)" = 0 ]; do
    tries=$((tries + 1))
    [ "$tries" -lt 150 ] || { echo "keys left under /flockgate/ past the leases' TTL" >&2; status=1; break; }
    sleep 0.1
done
exit "$status"
