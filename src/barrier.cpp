#include "barrier.h"
#include "lines.h"

#include <errno.h>
#include <fcntl.h>
#include <semaphore.h>
#include <time.h>

// A 32-bit time_t would wrap a long deadline into the past.
static_assert(sizeof(time_t) >= 8, "time_t must be at least 64 bits wide");

const char block_semaphore_name[] = "GATEFLOCK_block";
const char count_semaphore_name[] = "GATEFLOCK_count";

int32_t wait_timeout = 0;

namespace {

constexpr mode_t semaphore_mode = 0644;

sem_t *open_semaphore(const char *name) {
    return sem_open(name, O_CREAT | O_RDWR, semaphore_mode, 0U);
}

// Lets the n - 1 others go; counted from n, not from the arrivals read.
int32_t post_releases(sem_t *block, int32_t n) {
    while (n > 1) {
        if (sem_post(block) == -1) {
            return -1;
        }
        --n;
    }
    return 0;
}

// Removes a name only while it still names this episode's semaphore. Two
// last arrivals that both post the count before either reads it both read
// it full and both release; the later one may come to its removal after the
// first has released everyone, when the name may already belong to the next
// round, which it must leave alone. As long as a process holds a semaphore
// open and its name still refers to it, sem_open() of that name returns the
// very address it holds (POSIX); a name removed and made again is another
// semaphore at another address. The check narrows the race to the moment
// between it and the removal. A name that cannot be opened again though it
// is there (its creator's umask took the owner's write bit) is removed
// unchecked, as it always was.
void remove_own_name(const char *name, const sem_t *own) {
    sem_t *named = sem_open(name, 0);
    if (named == SEM_FAILED) {
        if (errno != ENOENT) {
            sem_unlink(name);
        }
        return;
    }
    if (named == own) {
        sem_unlink(name);
    }
    sem_close(named);
}

// The names go before the first post: every participant of this episode
// holds both semaphores open already, and whoever arrives next, a waiter
// released a moment ago included, starts a fresh episode. So a released
// waiter must leave the names alone: by then they can only be a later
// episode's. The progress line comes only after the posts, so output that
// blocks (a paused terminal, a full pipe) holds back nobody but the releaser.
// The one race left to rounds: docs/design.md, "The residual race".
int32_t release_episode(sem_t *block, sem_t *count, int arrived, int32_t n) {
    remove_own_name(count_semaphore_name, count);
    remove_own_name(block_semaphore_name, block);
    int32_t posted = post_releases(block, n);
    print_progress(arrived, n);
    if (posted < 0) {
        print_line(line_post_failed);
        return -1;
    }
    return 0;
}

// A waiter prints its line first (not flushed: on a pipe the line shows when
// the process ends) and leaves the names alone (see release_episode()).
int32_t wait_for_release(sem_t *block, int arrived, int32_t n, const struct timespec *deadline) {
    print_progress(arrived, n);
    if (sem_timedwait(block, deadline) == -1) {
        // Only a time-out is told apart; EINTR is an error like any other.
        if (errno == ETIMEDOUT) {
            print_line(line_time_out);
        } else {
            print_line(line_wait_error);
        }
        return -1;
    }
    return 0;
}

} // namespace

void remove_semaphore_names() {
    sem_unlink(count_semaphore_name);
    sem_unlink(block_semaphore_name);
}

int32_t sync_wait(int32_t n) {
    if (n <= 1) {
        print_line(line_below_two);
        return -1;
    }

    // The deadline counts from arrival, before the semaphores are opened.
    struct timespec deadline = {};
    if (clock_gettime(CLOCK_REALTIME, &deadline) == -1) {
        print_line(line_clock_error);
        return -1;
    }
    deadline.tv_sec += static_cast<time_t>(wait_timeout);

    sem_t *block = open_semaphore(block_semaphore_name);
    sem_t *count = open_semaphore(count_semaphore_name);
    if (block == SEM_FAILED || count == SEM_FAILED) {
        print_line(line_open_failed);
        return -1;
    }

    if (sem_post(count) == -1) {
        print_line(line_post_failed);
        return -1;
    }
    int arrived = 0;
    if (sem_getvalue(count, &arrived) == -1) {
        print_line(line_getvalue_failed);
        return -1;
    }
    int32_t result = arrived >= n ? release_episode(block, count, arrived, n)
                                  : wait_for_release(block, arrived, n, &deadline);
    if (result < 0) {
        return -1;
    }
    sem_close(count);
    sem_close(block);
    return 0;
}
