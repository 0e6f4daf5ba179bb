// One participant's road through the barrier: lease, arrival, release or
// wait, and the end of its lease.
#ifndef FLOCKGATE_ETCD_PARTICIPANT_H
#define FLOCKGATE_ETCD_PARTICIPANT_H

#include <cstdint>

#include "cluster.h"
#include "options.h"

// Meets the others; true when the barrier was passed. Prints the progress
// line and, on failure, the one line that names it (its cause on stderr).
// Ends by the deadline, `wait_timeout` seconds after `arrival`, plus two
// seconds, whatever the cluster does (unless the process was stopped).
// A count below 2 fails and touches nothing. After a pass, a thread still
// renews the lease: the caller ends the process.
bool take_part(Cluster &cluster, const Options &options, int32_t n, int32_t wait_timeout,
               Clock::time_point arrival);

#endif
