#!/bin/sh
# rounds-worker.sh ID FIRST LAST LOG OUT COMMAND...: one worker of a rounds
# test, a shell loop that runs COMMAND for rounds FIRST to LAST with no pause,
# as scripts do. Each arrival and outcome goes to LOG, opened for appending by
# every worker, so its order is the order in which they happened; round R's
# output goes to OUT.R (its standard error to OUT.R.err), so that a failure
# can show what every worker printed in every round.
id=$1 r=$2 last=$3 log=$4 out=$5
shift 5
while [ "$r" -le "$last" ]; do
    echo "arrive $id $r" >>"$log"
    if "$@" >"$out.$r" 2>"$out.$r.err"; then
        echo "pass $id $r" >>"$log"
    else
        echo "fail $id $r $?" >>"$log"
        exit 1
    fi
    r=$((r + 1))
done
