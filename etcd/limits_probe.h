// What a participant needs of the machine (stack, descriptors, threads,
// address space), tried before anything is written to the cluster: a limit that
// would make gRPC abort or stall halfway ends the participant before its
// arrival, named as the local limit it is.
#ifndef FLOCKGATE_ETCD_LIMITS_PROBE_H
#define FLOCKGATE_ETCD_LIMITS_PROBE_H

#include <cstddef>

// Makes the memory a participant needs a fixed amount: one malloc arena
// for all threads rather than up to one per thread (64 MiB of address
// space each, taken as threads happen to run). Call it first.
void bound_memory_use();

// True when a participant with `members` endpoints has what it needs
// (`renews_a_lease`: a thread more, for the renewals); else names the limit
// on stderr.
bool machine_has_room(size_t members, bool renews_a_lease);

// For a thread that could not be made later on: names the limit on stderr.
void report_no_thread(const char *what);

#endif
