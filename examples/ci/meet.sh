#!/bin/sh
# meet.sh JOB COUNT: the step of one CI job whose test needs every job of
# the pipeline run built. It prepares JOB, waits until COUNT jobs of the
# same run have done so, then runs JOB's work; it fails when any of these
# fails. prepare and work stand for the job's own commands.
#
# The jobs meet through etcd, on the barrier of this run: CI_RUN_ID is the
# pipeline run's ID, the same for every job of the run and new for each run
# (each CI system names its own variable; the workflow passes it on). The
# etcd settings come from the runner's secrets as flockgate-etcd reads
# them: ETCDCTL_ENDPOINTS, ETCDCTL_USER, ETCDCTL_PASSWORD and, for TLS,
# ETCDCTL_CACERT (and ETCDCTL_CERT with ETCDCTL_KEY where the members want a
# client certificate).
#
# A job whose step before the barrier fails never arrives: the others fail
# at their timeout, MEET_TIMEOUT seconds (default 600), which must cover
# the time between the first job and the last reaching this step.
set -eu

job=$1 count=$2
: "${CI_RUN_ID:?needs the pipeline run ID}"
: "${ETCDCTL_ENDPOINTS:?needs the etcd endpoints (from the runner secrets)}"

prepare "$job"
flockgate-etcd --name "ci-$CI_RUN_ID" "$count" "${MEET_TIMEOUT:-600}"
work "$job"
