/* The benchmark's spawner: starts subjects with posix_spawn, so that a child
 * costs nothing before its exec but the kernel's own work, and reads each
 * child's CPU from wait4. Part of the benchmark only; never installed.
 *
 *   spawner cost EPISODES PARTIES COMMAND...
 *       EPISODES episodes of PARTIES copies of COMMAND started at once;
 *       prints "CPU-MICROSECONDS-PER-PARTICIPANT FAILED-PARTICIPANTS".
 *   spawner release N READY COMMAND...
 *       N - 1 copies started, then, once `sh -c READY` succeeds and every
 *       process under the spawner sleeps (three looks in a row), one more;
 *       prints "MILLISECONDS-TO-LAST-EXIT MILLISECONDS-FIRST-TO-LAST FAILED
 *       WAITER-CPU-MICROSECONDS": the last is the median over the N - 1
 *       waiters of the CPU each took from just before the last started until
 *       it exited (its rusage at exit less its CPU clock read before).
 *   spawner episode N COMMAND...
 *       N copies started at once; prints "MILLISECONDS-FIRST-START-TO-LAST-EXIT
 *       CPU-MICROSECONDS-PER-PARTICIPANT FAILED-PARTICIPANTS".
 *   spawner starts N GAP-MS COMMAND...
 *       N copies, GAP-MS milliseconds apart (0: at once); prints
 *       "MILLISECONDS-LAST-START-TO-LAST-EXIT MILLISECONDS-FIRST-TO-LAST-EXIT
 *       FAILED-PARTICIPANTS": the second is how late the last one left.
 *   spawner pipe-release N WAITER LAST
 *       the same with N - 1 WAITERs reading one pipe and LAST holding its
 *       only write end: the release is the pipe's end of file.
 *
 * Every child's standard streams are /dev/null (the pipe's end aside). */
/* glibc's feature-test macro, reserved on purpose. */
// NOLINTNEXTLINE(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp)
#define _GNU_SOURCE
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void die(const char *what) {
    perror(what);
    exit(2);
}

/* Starts argv with its streams on /dev/null, or stdin_fd / stdout_fd where
 * they are not -1. */
static pid_t start(char **argv, int stdin_fd, int stdout_fd) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdin_fd, 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid;
    if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) {
        die(argv[0]);
    }
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

/* Reaps one child; adds its CPU (and gives it in *own where that is not
 * NULL) and counts it when it failed. Returns its PID. */
static pid_t reap(double *cpu, int *failed, double *own) {
    int status;
    struct rusage usage;
    pid_t pid = wait4(-1, &status, 0, &usage);
    if (pid < 0) {
        die("wait4");
    }
    double its = (double)usage.ru_utime.tv_sec + (double)usage.ru_utime.tv_usec / 1e6 +
                 (double)usage.ru_stime.tv_sec + (double)usage.ru_stime.tv_usec / 1e6;
    *cpu += its;
    if (own) {
        *own = its;
    }
    *failed += !WIFEXITED(status) || WEXITSTATUS(status) != 0;
    return pid;
}

static int cost(int episodes, int parties, char **argv) {
    double cpu = 0;
    int failed = 0;
    for (int e = 0; e < episodes; ++e) {
        for (int p = 0; p < parties; ++p) {
            start(argv, -1, -1);
        }
        for (int p = 0; p < parties; ++p) {
            reap(&cpu, &failed, NULL);
        }
    }
    printf("%.3f %d\n", cpu * 1e6 / (episodes * parties), failed);
    return 0;
}

static int number(const char *text) { return (int)strtol(text, NULL, 10); }

/* A process's state letter and parent from /proc/PID/stat; 0 when it has gone. */
static int read_stat(pid_t pid, char *state, pid_t *parent) {
    char path[64];
    char line[512];
    /* Bounded by sizeof path; glibc has no snprintf_s. */
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    snprintf(path, sizeof path, "/proc/%d/stat", pid);
    FILE *f = fopen(path, "r");
    if (!f) {
        return 0;
    }
    size_t n = fread(line, 1, sizeof line - 1, f);
    fclose(f);
    line[n] = 0;
    /* The name in brackets may hold anything; the state follows the last ")". */
    char *p = strrchr(line, ')');
    if (!p || p[1] != ' ' || !p[2] || p[3] != ' ') {
        return 0;
    }
    *state = p[2];
    *parent = (pid_t)strtol(p + 4, NULL, 10);
    return 1;
}

static int episode(int n, char **argv) {
    double cpu = 0;
    int failed = 0;
    double began = now();
    for (int p = 0; p < n; ++p) {
        start(argv, -1, -1);
    }
    for (int p = 0; p < n; ++p) {
        reap(&cpu, &failed, NULL);
    }
    printf("%.4f %.3f %d\n", (now() - began) * 1e3, cpu * 1e6 / n, failed);
    return 0;
}

/* Whether every process whose parent chain leads to us sleeps. */
static int all_asleep(void) {
    static pid_t parent[1 << 22];
    static char state[1 << 22];
    pid_t self = getpid();
    pid_t max = 0;
    DIR *proc = opendir("/proc");
    if (!proc) {
        die("/proc");
    }
    struct dirent *entry;
    while ((entry = readdir(proc))) {
        pid_t pid = (pid_t)number(entry->d_name);
        if (pid > 0 && pid < (1 << 22) && read_stat(pid, &state[pid], &parent[pid]) && pid > max) {
            max = pid;
        }
    }
    closedir(proc);
    int asleep = 1;
    for (pid_t pid = 1; pid <= max && asleep; ++pid) {
        if (!state[pid] || pid == self) {
            continue;
        }
        pid_t up = parent[pid];
        for (int hops = 0; up > 1 && up != self && hops < 64; ++hops) {
            up = up < (1 << 22) ? parent[up] : 0;
        }
        if (up == self && state[pid] != 'S') {
            asleep = 0;
        }
    }
    /* Bounded by the array: max < 1 << 22. */
    // NOLINTNEXTLINE(clang-analyzer-security.insecureAPI.DeprecatedOrUnsafeBufferHandling)
    memset(state, 0, (size_t)max + 1);
    return asleep;
}

static int ready_says_yes(const char *ready) {
    char *argv[] = {"/bin/sh", "-c", (char *)ready, NULL};
    pid_t pid = start(argv, -1, -1);
    int status;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static void settle(const char *ready) {
    double deadline = now() + 120;
    int calm = 0;
    while (calm < 3) {
        if (now() > deadline) {
            fprintf(stderr, "spawner: the waiters never settled\n");
            kill(0, SIGKILL);
        }
        calm = (!ready || ready_says_yes(ready)) && all_asleep() ? calm + 1 : 0;
        struct timespec pause = {0, 20L * 1000 * 1000};
        nanosleep(&pause, NULL);
    }
}

static int finish(int n, double began) {
    double cpu = 0;
    double first = 0;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        reap(&cpu, &failed, NULL);
        if (i == 0) {
            first = now();
        }
    }
    double last = now();
    printf("%.4f %.4f %d\n", (last - began) * 1e3, (last - first) * 1e3, failed);
    return 0;
}

/* A process's CPU so far, every thread's, the ended ones included, in
 * seconds: its CPU clock, the scheduler's own account in nanoseconds (the
 * utime and stime of /proc/PID/stat are the same account in clock ticks,
 * 10 ms, too coarse for one waiter's release). */
static double cpu_so_far(pid_t pid) {
    clockid_t clock;
    struct timespec t;
    if (clock_getcpuclockid(pid, &clock) != 0 || clock_gettime(clock, &t) != 0) {
        die("the CPU clock of a waiter");
    }
    return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static int by_value(const void *a, const void *b) {
    double x = *(const double *)a;
    double y = *(const double *)b;
    return (x > y) - (x < y);
}

/* As finish(), with the median CPU of the waiters (pids[], their CPU at
 * the start in before[]) from the start until their exit. */
static int finish_waiters(int n, double began, const pid_t *pids, double *before) {
    double cpu = 0;
    double first = 0;
    int failed = 0;
    for (int i = 0; i < n; ++i) {
        double own = 0;
        pid_t pid = reap(&cpu, &failed, &own);
        for (int w = 0; w < n - 1; ++w) {
            if (pids[w] == pid) {
                before[w] = own - before[w];
                break;
            }
        }
        if (i == 0) {
            first = now();
        }
    }
    double last = now();
    qsort(before, (size_t)(n - 1), sizeof *before, by_value);
    double median =
        n % 2 == 0 ? before[(n - 1) / 2] : (before[(n - 1) / 2 - 1] + before[(n - 1) / 2]) / 2;
    printf("%.4f %.4f %d %.1f\n", (last - began) * 1e3, (last - first) * 1e3, failed, median * 1e6);
    return 0;
}

static int starts(int n, int gap_ms, char **argv) {
    for (int p = 0; p < n; ++p) {
        if (p > 0 && gap_ms > 0) {
            struct timespec gap = {gap_ms / 1000, (long)(gap_ms % 1000) * 1000 * 1000};
            nanosleep(&gap, NULL);
        }
        start(argv, -1, -1);
    }
    return finish(n, now());
}

static int release(int n, const char *ready, char **argv) {
    pid_t *pids = calloc((size_t)n, sizeof *pids);
    double *before = calloc((size_t)n, sizeof *before);
    if (!pids || !before) {
        die("calloc");
    }
    for (int i = 0; i < n - 1; ++i) {
        pids[i] = start(argv, -1, -1);
    }
    settle(ready);
    for (int i = 0; i < n - 1; ++i) {
        before[i] = cpu_so_far(pids[i]);
    }
    double began = now();
    start(argv, -1, -1);
    int status = finish_waiters(n, began, pids, before);
    free(pids);
    free(before);
    return status;
}

static int pipe_release(int n, char *waiter, char *last) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) {
        die("pipe");
    }
    char *waiter_argv[] = {waiter, NULL};
    char *last_argv[] = {last, NULL};
    for (int i = 0; i < n - 1; ++i) {
        start(waiter_argv, ends[0], -1);
    }
    close(ends[0]);
    settle(NULL);
    double began = now();
    start(last_argv, -1, ends[1]);
    close(ends[1]);
    return finish(n, began);
}

int main(int argc, char **argv) {
    /* Each run leads a process group of its own, so that a failure can end
     * every participant it started. */
    setpgid(0, 0);
    if (argc >= 5 && strcmp(argv[1], "cost") == 0) {
        return cost(number(argv[2]), number(argv[3]), argv + 4);
    }
    if (argc >= 5 && strcmp(argv[1], "release") == 0) {
        return release(number(argv[2]), argv[3], argv + 4);
    }
    if (argc >= 4 && strcmp(argv[1], "episode") == 0) {
        return episode(number(argv[2]), argv + 3);
    }
    if (argc >= 5 && strcmp(argv[1], "starts") == 0) {
        return starts(number(argv[2]), number(argv[3]), argv + 4);
    }
    if (argc == 5 && strcmp(argv[1], "pipe-release") == 0) {
        return pipe_release(number(argv[2]), argv[3], argv[4]);
    }
    fprintf(stderr, "usage: spawner cost EPISODES PARTIES COMMAND... | release N READY COMMAND..."
                    " | episode N COMMAND... | starts N GAP-MS COMMAND..."
                    " | pipe-release N WAITER LAST\n");
    return 2;
}
