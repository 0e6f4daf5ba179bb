#!/bin/sh
# setup.sh start DIR | stop DIR: the state the peers need, in DIR.
#   DIR/fifo/        the FIFO peer's arrival list and FIFOs (fifo-barrier.sh)
#   DIR/redis.port   the port of a Redis server on loopback (redis-barrier.sh),
#                    which keeps no data on disk; DIR/redis.pid its process
set -eu
action=${1:?usage: setup.sh start DIR | stop DIR}
dir=${2:?usage: setup.sh start DIR | stop DIR}

case $action in
start)
    mkdir -p "$dir/fifo"
    # A free port on loopback, as the kernel hands one out.
    port=$(python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
    redis-server --port "$port" --bind 127.0.0.1 --save "" --appendonly no \
        --protected-mode yes --maxclients 10000 --daemonize yes \
        --pidfile "$dir/redis.pid" --dir "$dir" --logfile "$dir/redis.log"
    tries=0
    until [ "$(redis-cli -h 127.0.0.1 -p "$port" PING 2>/dev/null)" = PONG ]; do
        tries=$((tries + 1))
        [ "$tries" -lt 200 ] || { echo "setup.sh: redis-server did not start" >&2; exit 1; }
        sleep 0.05
    done
    echo "$port" >"$dir/redis.port"
    ;;
stop)
    if [ -f "$dir/redis.pid" ]; then
        kill "$(cat "$dir/redis.pid")" 2>/dev/null || true
    fi
    ;;
*)
    echo "usage: setup.sh start DIR | stop DIR" >&2
    exit 2
    ;;
esac
