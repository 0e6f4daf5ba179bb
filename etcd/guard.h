// The last resort that ends a participant on time with its lines when
// nothing else can: a timer on the monotonic clock whose signal handler
// writes the last lines with write(2) and ends the process. It needs no
// thread, neither gRPC's nor one of its own, so it holds where the machine
// refused them. It also ends with a line a process that aborts (SIGABRT,
// from a library that found no memory, thread or descriptor).
#ifndef FLOCKGATE_ETCD_GUARD_H
#define FLOCKGATE_ETCD_GUARD_H

#include "cluster.h"

// From here on the process ends by `end_by` at the latest, with the line
// guard_says() named (and the failure's line) where no other was printed.
// A process stopped (SIGSTOP) or frozen (the cgroup freezer) past it gets a
// few seconds after it resumes.
// False where no timer could be made.
bool arm_guard(Clock::time_point end_by);

// For --list: the guard, a signal and an abort end it with status 1 and a
// cause on stderr, and write no barrier's lines.
void guard_listing();

// The line that names the failure, should the guard end the process.
void guard_says(const char *line);
// The process was resumed (SIGCONT): steps past their time get a few
// seconds more. Async-signal-safe.
void guard_resumed();

// A signal came: the guard fires two seconds from now at the latest, with
// "sync_wait: interrupted" (once the outcome is settled: see
// guard_stand_down()). Async-signal-safe.
void guard_soon();

// The outcome is settled, and the process ends with `status`: the last
// lines have until the guard's time (a signal's included) to go out, and
// a signal from now on gives them a second more at most; then what is left
// of them is dropped and the process ends with that status.
void guard_stand_down(int status);

// A SIGABRT ends the process with its lines too.
void catch_aborts();

#endif
