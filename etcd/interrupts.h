// The signals that end a process, taken so that the participant withdraws
// its arrival before it exits instead of leaving it counted for its lease's
// TTL. Only SIGKILL (and a dead machine) are left to the lease.
#ifndef FLOCKGATE_ETCD_INTERRUPTS_H
#define FLOCKGATE_ETCD_INTERRUPTS_H

#include "wake.h"

// Notes the signals from here on, by a handler alone: for the first moments
// of the process, before the libraries' own initialisers, so that a signal
// then is not the end of the process without a line. Async-signal-safe
// steps only; arm_interrupts() calls it where nothing did.
void note_signals_from_the_start();
// Takes the signals from here on. Call it before any other thread starts,
// so that every thread inherits the blocked mask.
void arm_interrupts();

// Whether one of them has come.
bool interrupted();

// Whether a signal wakes the wait that signal_news() is told of. Where the
// thread that takes them could not start, only the handler notes them, and
// a wait has to look at interrupted() every so often.
bool signals_wake_waits();

// The signals, as news that wakes a wait (a WakeOnNews).
NewsSource &signal_news();

#endif
