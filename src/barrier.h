// The process barrier: participants meet through two named semaphores.
#ifndef FLOCKGATE_BARRIER_H
#define FLOCKGATE_BARRIER_H

#include <stdint.h>

// Early arrivals wait on this one; the releaser posts it once per waiter.
extern const char block_semaphore_name[];
// Every arrival posts this one; its value is the number of arrivals so far.
extern const char count_semaphore_name[];

// How long a participant waits for the others, in whole seconds.
extern int32_t wait_timeout;

// Waits until n participants, the caller included, have arrived, or until
// wait_timeout seconds have passed. Returns 0 when the barrier was passed and
// -1 after a failure, for which one line has already been printed. Why the
// releaser removes the names first: release_episode() in barrier.cpp.
int32_t sync_wait(int32_t n);

// Removes both names, the count first; a name already gone is no error.
void remove_semaphore_names();

#endif
