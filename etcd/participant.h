// One participant's road through the barrier: lease, arrival, release or
// wait, and the end of its lease.
#ifndef FLOCKGATE_ETCD_PARTICIPANT_H
#define FLOCKGATE_ETCD_PARTICIPANT_H

#include <cstdint>

#include "cluster.h"
#include "options.h"

// SIGINT and SIGTERM are noted, so that the participant withdraws its
// arrival before it exits.
void watch_for_interrupts();

// Meets the others; true when the barrier was passed. Prints the progress
// line and, on failure, the one line that names it (its cause on stderr).
// A count below 2 removes the barrier's keys and fails.
bool take_part(Cluster &cluster, const Options &options, int32_t n, int32_t wait_timeout,
               Clock::time_point arrival);

#endif
