/* The floor: a measuring stick for the benchmark, never installed or shipped.
 *
 * The smallest participant that keeps the command's protocol, lines and exit
 * statuses over the same semaphore files in musl's layout, so that it meets
 * the musl build in one episode. No libc, only raw system calls (x86_64): each
 * file is opened, sized and mapped; a waiter sleeps in one futex wait with
 * the absolute deadline; every post is one futex wake at most. What the
 * command costs above this is what its libc and its generality cost. */
#include <stddef.h>

#define SYS_write 1
#define SYS_open 2
#define SYS_close 3
#define SYS_mmap 9
#define SYS_rt_sigaction 13
#define SYS_ftruncate 77
#define SYS_unlink 87
#define SYS_futex 202
#define SYS_clock_gettime 228
#define SYS_exit_group 231

#define O_RDWR 02
#define O_CREAT 0100
#define O_NOFOLLOW 0400000
#define O_CLOEXEC 02000000
#define PROT_READ 1
#define PROT_WRITE 2
#define MAP_SHARED 1
#define SIGPIPE 13
#define SIG_IGN 1
#define FUTEX_WAKE 1
#define FUTEX_WAIT_BITSET 9
#define FUTEX_CLOCK_REALTIME 256
#define CLOCK_REALTIME 0
#define EINTR 4
#define EAGAIN 11
#define ETIMEDOUT 110

/* musl's sem_t: the value (-1 while it is 0 and someone may sleep), the
 * number of waiters, the private flag (0 for a named one); 32 bytes in all. */
#define SEM_SIZE 32
#define SEM_VALUE_MAX 0x7fffffff
#define SEM_SLEEPERS (-1)

struct timespec64 {
    long tv_sec;
    long tv_nsec;
};

static long syscall6(long n, long a, long b, long c, long d, long e, long f) {
    long ret;
    register long r10 __asm__("r10") = d;
    register long r8 __asm__("r8") = e;
    register long r9 __asm__("r9") = f;
    __asm__ volatile("syscall"
                     : "=a"(ret)
                     : "a"(n), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8), "r"(r9)
                     : "rcx", "r11", "memory");
    return ret;
}

static long syscall3(long n, long a, long b, long c) { return syscall6(n, a, b, c, 0, 0, 0); }

static size_t length(const char *s) {
    size_t n = 0;
    while (s[n]) {
        ++n;
    }
    return n;
}

static void put_line(const char *s) {
    syscall3(SYS_write, 1, (long)s, (long)length(s));
    syscall3(SYS_write, 1, (long)"\n", 1);
}

/* Appends the decimal form of v to p; returns the new end. */
static char *put_int(char *p, int v) {
    char digits[12];
    int n = 0;
    unsigned u = v < 0 ? 0U - (unsigned)v : (unsigned)v;
    do {
        digits[n++] = (char)('0' + u % 10);
        u /= 10;
    } while (u);
    if (v < 0) {
        *p++ = '-';
    }
    while (n) {
        *p++ = digits[--n];
    }
    return p;
}

static char *put_text(char *p, const char *s) {
    while (*s) {
        *p++ = *s++;
    }
    return p;
}

static void put_progress(int arrived, int n) {
    char line[96];
    char *p = put_int(line, arrived);
    p = put_text(p, " processes have arrived, waiting for the left ");
    p = put_int(p, n - arrived);
    *p++ = '\n';
    syscall3(SYS_write, 1, (long)line, p - line);
}

/* Like "%d", saturated to the 32-bit range; 0 when there is no number. */
static int read_number(const char *s) {
    while (*s == ' ' || (*s >= '\t' && *s <= '\r')) {
        ++s;
    }
    int negative = *s == '-';
    if (*s == '+' || *s == '-') {
        ++s;
    }
    long limit = negative ? 2147483648L : 2147483647L;
    long v = 0;
    for (; *s >= '0' && *s <= '9'; ++s) {
        if (v <= limit) {
            v = v * 10 + (*s - '0');
        }
    }
    if (v > limit) {
        v = limit;
    }
    return (int)(negative ? -v : v);
}

static const char block_path[] = "/dev/shm/GATEFLOCK_block";
static const char count_path[] = "/dev/shm/GATEFLOCK_count";

static volatile int *open_semaphore(const char *path) {
    long fd = syscall3(SYS_open, (long)path, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) {
        return NULL;
    }
    /* A new file is empty: give it a semaphore's size (zeros, value 0). */
    long mapped = -1;
    if (syscall3(SYS_ftruncate, fd, SEM_SIZE, 0) == 0) {
        mapped = syscall6(SYS_mmap, 0, SEM_SIZE, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    }
    syscall3(SYS_close, fd, 0, 0);
    /* The raw system call returns the address as a number. */
    // NOLINTNEXTLINE(performance-no-int-to-ptr)
    return mapped < 0 && mapped > -4096 ? NULL : (volatile int *)mapped;
}

static void remove_names(void) {
    syscall3(SYS_unlink, (long)count_path, 0, 0);
    syscall3(SYS_unlink, (long)block_path, 0, 0);
}

/* p is written through (the atomic exchange), so it cannot point to const. */
// NOLINTNEXTLINE(readability-non-const-parameter)
static int cas(volatile int *p, int expected, int desired) {
    return __atomic_compare_exchange_n(p, &expected, desired, 0, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
}

static int post(volatile int *sem) {
    int value;
    int waiters;
    do {
        value = sem[0];
        waiters = sem[1];
        if (value == SEM_VALUE_MAX) {
            return -1;
        }
    } while (!cas(sem, value, value + 1 + (value < 0)));
    if (value < 0 || waiters) {
        syscall3(SYS_futex, (long)sem, FUTEX_WAKE, 1);
    }
    return 0;
}

static int try_take(volatile int *sem) {
    int value;
    while ((value = sem[0]) > 0) {
        /* Taking the last post leaves the mark for sleepers behind. */
        int next = value == 1 && sem[1] ? SEM_SLEEPERS : value - 1;
        if (cas(sem, value, next)) {
            return 0;
        }
    }
    return -1;
}

/* 0 when a post was taken, else the error of the wait. */
static long take(volatile int *sem, const struct timespec64 *deadline) {
    while (try_take(sem) != 0) {
        if (deadline->tv_sec < 0) {
            return ETIMEDOUT;
        }
        __atomic_add_fetch(&sem[1], 1, __ATOMIC_SEQ_CST);
        cas(sem, 0, SEM_SLEEPERS);
        long r = syscall6(SYS_futex, (long)sem, FUTEX_WAIT_BITSET | FUTEX_CLOCK_REALTIME,
                          SEM_SLEEPERS, (long)deadline, 0, -1);
        __atomic_sub_fetch(&sem[1], 1, __ATOMIC_SEQ_CST);
        if (r < 0 && r != -EAGAIN && r != -EINTR) {
            return -r;
        }
    }
    return 0;
}

static int barrier(int n, int timeout) {
    if (n <= 1) {
        put_line("sync_wait: number of processes should be larger than 1");
        return -1;
    }
    struct timespec64 deadline = {0, 0};
    if (syscall3(SYS_clock_gettime, CLOCK_REALTIME, (long)&deadline, 0) != 0) {
        put_line("clock_gettime error");
        return -1;
    }
    deadline.tv_sec += timeout;
    volatile int *block = open_semaphore(block_path);
    volatile int *count = open_semaphore(count_path);
    if (!block || !count) {
        put_line("sync_wait: sem_open failed");
        return -1;
    }
    if (post(count) != 0) {
        put_line("sync_wait: sem_post failed");
        return -1;
    }
    int arrived = count[0] < 0 ? 0 : count[0];
    if (arrived >= n) {
        remove_names();
        int failed = 0;
        for (int left = n; left > 1 && !failed; --left) {
            failed = post(block) != 0;
        }
        put_progress(arrived, n);
        if (failed) {
            put_line("sync_wait: sem_post failed");
            return -1;
        }
        return 0;
    }
    put_progress(arrived, n);
    long error = take(block, &deadline);
    if (error) {
        put_line(error == ETIMEDOUT ? "sync_wait: sem_timewait time out"
                                    : "sync_wait: sem_timewait error");
        return -1;
    }
    return 0;
}

static int run(int argc, char **argv) {
    /* The kernel's struct sigaction: handler, flags, restorer, mask. */
    unsigned long ignore[4] = {SIG_IGN, 0, 0, 0};
    syscall6(SYS_rt_sigaction, SIGPIPE, (long)&ignore, 0, 8, 0, 0);
    if (argc != 3) {
        put_line("Usage: flockgate <process num> <wait_timeout>");
        return 0;
    }
    if (barrier(read_number(argv[1]), read_number(argv[2])) < 0) {
        put_line("Processes sync failed.");
        remove_names();
        return 1;
    }
    put_line("Processes sync succeed.");
    return 0;
}

__attribute__((used, noreturn)) void floor_start(long *stack) {
    int status = run((int)stack[0], (char **)(stack + 1));
    syscall3(SYS_exit_group, status, 0, 0);
    __builtin_unreachable();
}

__asm__(".text\n"
        ".global _start\n"
        "_start:\n"
        "    xor %rbp, %rbp\n"
        "    mov %rsp, %rdi\n"
        "    and $-16, %rsp\n"
        "    call floor_start\n"
        "    hlt\n");
