#!/bin/sh
# rounds-worker.sh ID ROUNDS LOG OUT COMMAND...: one worker of a rounds test,
# a shell loop that runs COMMAND round after round with no pause, as scripts
# do. Each arrival and outcome goes to LOG, opened for appending by every
# worker, so its order is the order in which they happened; the command's
# output goes to OUT (its standard error to OUT.err).
id=$1 rounds=$2 log=$3 out=$4
shift 4
r=1
while [ "$r" -le "$rounds" ]; do
    echo "arrive $id $r" >>"$log"
    if "$@" >>"$out" 2>>"$out.err"; then
        echo "pass $id $r" >>"$log"
    else
        echo "fail $id $r $?" >>"$log"
        exit 1
    fi
    r=$((r + 1))
done
