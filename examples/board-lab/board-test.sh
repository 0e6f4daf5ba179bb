#!/bin/sh
# board-test.sh BOARD COUNT RUN: the test of one board of a lab of COUNT
# boards, run on the board (lab.sh starts it on each over ssh). The board is
# prepared, waits until every board is, runs its test step, and waits again
# until every board has finished its test, so that none reboots or leaves
# the network while another still tests against it. A board whose test
# fails still comes to the second meeting, so the others are not held up
# to their timeout; the script then fails.
#
# The boards meet through etcd at ETCDCTL_ENDPOINTS (and ETCDCTL_USER,
# ETCDCTL_PASSWORD, ETCDCTL_CACERT where the cluster wants them), on
# barriers named after RUN, the same on every board and new for each run.
# prepare and work stand for the lab's own commands.
set -eu

board=$1 count=$2 run=$3

prepare "$board"
flockgate-etcd --name "lab-$run-ready" "$count" "${LAB_TIMEOUT:-300}"
status=0
work "$board" || status=1
flockgate-etcd --name "lab-$run-done" "$count" "${LAB_TIMEOUT:-300}" || status=1
exit "$status"
