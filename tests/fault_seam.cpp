// Test-only seam, linked with --wrap into a copy of the command: makes the
// clock, sem_getvalue or the wait fail on request, for the failures that
// cannot be caused from outside. FLOCKGATE_FAULT names the fault:
//   clock            clock_gettime returns -1
//   getvalue         sem_getvalue returns -1
//   getvalue-stop    the process stops itself (SIGSTOP) just before it reads
//                    the count, as if descheduled between its post and its read
//   getvalue-stall   one process in ten (by its PID) sleeps 3 ms there
//   wait-eintr       sem_timedwait fails with EINTR
//   wait-einval      sem_timedwait fails with EINVAL
#include <errno.h>
#include <semaphore.h>
#include <signal.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

// 32-bit musl targets with a 64-bit time_t rename the time calls.
#if defined(_REDIR_TIME64) && _REDIR_TIME64
#define CLOCK_GETTIME_SYMBOL "__clock_gettime64"
#define SEM_TIMEDWAIT_SYMBOL "__sem_timedwait_time64"
#else
#define CLOCK_GETTIME_SYMBOL "clock_gettime"
#define SEM_TIMEDWAIT_SYMBOL "sem_timedwait"
#endif

extern "C" {
int real_clock_gettime(clockid_t clock,
                       struct timespec *now) __asm__("__real_" CLOCK_GETTIME_SYMBOL);
int wrap_clock_gettime(clockid_t clock,
                       struct timespec *now) __asm__("__wrap_" CLOCK_GETTIME_SYMBOL);
int real_sem_timedwait(sem_t *sem,
                       const struct timespec *deadline) __asm__("__real_" SEM_TIMEDWAIT_SYMBOL);
int wrap_sem_timedwait(sem_t *sem,
                       const struct timespec *deadline) __asm__("__wrap_" SEM_TIMEDWAIT_SYMBOL);
// ld --wrap calls for these very names.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
int __real_sem_getvalue(sem_t *sem, int *value);
int __wrap_sem_getvalue(sem_t *sem, int *value);
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
}

namespace {

bool fault_is(const char *name) {
    const char *fault = getenv("FLOCKGATE_FAULT");
    return fault != nullptr && strcmp(fault, name) == 0;
}

int fail_with(int error) {
    errno = error;
    return -1;
}

} // namespace

int wrap_clock_gettime(clockid_t clock, struct timespec *now) {
    return fault_is("clock") ? fail_with(EINVAL) : real_clock_gettime(clock, now);
}

int __wrap_sem_getvalue(sem_t *sem, int *value) {
    if (fault_is("getvalue")) {
        return fail_with(EINVAL);
    }
    if (fault_is("getvalue-stop")) {
        raise(SIGSTOP);
    }
    if (fault_is("getvalue-stall") && getpid() % 10 == 0) {
        struct timespec stall = {0, 3000000};
        nanosleep(&stall, nullptr);
    }
    return __real_sem_getvalue(sem, value);
}

int wrap_sem_timedwait(sem_t *sem, const struct timespec *deadline) {
    if (fault_is("wait-eintr")) {
        return fail_with(EINTR);
    }
    if (fault_is("wait-einval")) {
        return fail_with(EINVAL);
    }
    return real_sem_timedwait(sem, deadline);
}
