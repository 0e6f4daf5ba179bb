#include "limits_probe.h"

#include <fcntl.h>
#include <malloc.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "etcd_lines.h"
#include "lines.h"

namespace {

// Measured on the static build: the threads that start after this point
// (gRPC's seven and the lease's), the descriptors (gRPC's two epoll and two
// wake-up descriptors, and a connection per member), and the address space
// of the whole run (86 MiB at its peak, with room for a newer gRPC).
constexpr int threads_needed = 8;
constexpr int descriptors_base = 4;
constexpr size_t address_space_needed = size_t{96} << 20;
// The main thread's stack beyond what is in use when the probe runs (10
// KiB with a small environment): it died at 24 KiB in all, the endpoint
// first tried down, and passed at 32 KiB with TLS too; 48 KiB more leaves
// room for a newer gRPC.
constexpr size_t stack_needed = size_t{48} << 10;

// The address space mapped now; 0 where /proc cannot tell.
size_t mapped_now() {
    FILE *statm = std::fopen("/proc/self/statm", "re");
    unsigned long long pages = 0;
    if (statm != nullptr) {
        char first[32] = "";
        if (std::fgets(first, sizeof first, statm) != nullptr) {
            pages = std::strtoull(first, nullptr, 10);
        }
        std::fclose(statm);
    }
    return static_cast<size_t>(pages) * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

// How a limit is named, in getrlimit's terms and the shell's.
struct LimitName {
    int which;
    const char *name;
    const char *shell;
    unsigned long long unit; // of the shell's figure
    const char *also;
};
constexpr LimitName limit_names[] = {
    {RLIMIT_NPROC, "RLIMIT_NPROC", "-u", 1, ", or the pids cgroup"},
    {RLIMIT_AS, "RLIMIT_AS", "-v", 1024, ""},
    {RLIMIT_DATA, "RLIMIT_DATA", "-d", 1024, ""},
    {RLIMIT_NOFILE, "RLIMIT_NOFILE", "-n", 1, ""},
    {RLIMIT_STACK, "RLIMIT_STACK", "-s", 1024, ""},
};

const LimitName &name_of(int which) {
    const LimitName *found = std::find_if(std::begin(limit_names), std::end(limit_names),
                                          [&](const LimitName &n) { return n.which == which; });
    return found != std::end(limit_names) ? *found : limit_names[0];
}

// "what: strerror (RLIMIT_X is N, ulimit -x M)", with errno's text, or
// without one where `with_error` is false.
void print_limit(int which, const char *what, bool with_error = true) {
    const LimitName &named = name_of(which);
    char error[128] = "";
    if (with_error) {
        std::snprintf(error, sizeof error, ": %s", std::strerror(errno));
    }
    struct rlimit limit = {};
    getrlimit(which, &limit);
    if (limit.rlim_cur == RLIM_INFINITY) {
        std::fprintf(stderr, "flockgate-etcd: %s%s (%s is unlimited%s)\n", what, error, named.name,
                     named.also);
        return;
    }
    auto value = static_cast<unsigned long long>(limit.rlim_cur);
    std::fprintf(stderr, "flockgate-etcd: %s%s (%s is %llu%s, ulimit %s %llu%s)\n", what, error,
                 named.name, value, named.unit == 1 ? "" : " bytes", named.shell,
                 value / named.unit, named.also);
}

bool limited(int which) {
    struct rlimit limit = {};
    return getrlimit(which, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY;
}

// Whether `size` bytes of address space can be had.
bool can_map(size_t size) {
    void *area = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (area == MAP_FAILED) {
        return false;
    }
    munmap(area, size);
    return true;
}

size_t thread_stack_size() {
    pthread_attr_t attr;
    size_t size = size_t{8} << 20;
    if (pthread_getattr_default_np(&attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
    }
    return size;
}

void name_thread_limit(const char *what, int error) {
    errno = error;
    if (limited(RLIMIT_AS) && !can_map(thread_stack_size())) {
        errno = ENOMEM;
        print_limit(RLIMIT_AS, what);
    } else if (limited(RLIMIT_NPROC)) {
        print_limit(RLIMIT_NPROC, what);
    } else {
        std::fprintf(stderr, "flockgate-etcd: %s: %s (the pids cgroup or kernel.threads-max)\n",
                     what, std::strerror(error));
    }
}

// The descriptors open now, below the limit (a few, where it binds).
int descriptors_open() {
    struct rlimit limit = {};
    int below = 1024;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < 1024) {
        below = static_cast<int>(limit.rlim_cur);
    }
    int open = 0;
    for (int fd = 0; fd < below; ++fd) {
        open += fcntl(fd, F_GETFD) != -1 ? 1 : 0;
    }
    return open;
}

bool descriptors_to_be_had(int count) {
    int fds[64];
    int opened = 0;
    int error = 0;
    for (; opened < count && opened < 64; ++opened) {
        fds[opened] = eventfd(0, EFD_CLOEXEC);
        if (fds[opened] < 0) {
            error = errno;
            break;
        }
    }
    for (int i = 0; i < opened; ++i) {
        close(fds[i]);
    }
    if (error == 0) {
        return true;
    }
    char what[80];
    std::snprintf(what, sizeof what, "%d descriptors are needed beyond the %d open", count,
                  descriptors_open());
    errno = error; // for print_limit, after descriptors_open's looks
    if (error == EMFILE) {
        print_limit(RLIMIT_NOFILE, what);
    } else {
        std::fprintf(stderr, "flockgate-etcd: %s: %s\n", what, std::strerror(error));
    }
    return false;
}

// The probe's threads wait together, so that all of them exist at once.
pthread_mutex_t gate_lock = PTHREAD_MUTEX_INITIALIZER;
pthread_cond_t gate_open = PTHREAD_COND_INITIALIZER;
bool open_gate = false;

extern "C" void *wait_at_gate(void * /*unused*/) {
    pthread_mutex_lock(&gate_lock);
    while (!open_gate) {
        pthread_cond_wait(&gate_open, &gate_lock);
    }
    pthread_mutex_unlock(&gate_lock);
    return nullptr;
}

bool threads_to_be_had(int count) {
    pthread_t threads[threads_needed];
    int made = 0;
    int error = 0;
    for (; made < count; ++made) {
        error = pthread_create(&threads[made], nullptr, wait_at_gate, nullptr);
        if (error != 0) {
            break;
        }
    }
    // Known before the gate opens: with the threads still there.
    if (error != 0) {
        char what[64];
        std::snprintf(what, sizeof what, "%d more threads are needed", count);
        name_thread_limit(what, error);
    }
    pthread_mutex_lock(&gate_lock);
    open_gate = true;
    pthread_cond_broadcast(&gate_open);
    pthread_mutex_unlock(&gate_lock);
    for (int i = 0; i < made; ++i) {
        pthread_join(threads[i], nullptr);
    }
    return error == 0;
}

bool memory_to_be_had(size_t size) {
    size_t mapped = mapped_now();
    if (mapped >= size || can_map(size - mapped)) {
        return true;
    }
    char what[64];
    std::snprintf(what, sizeof what, "%zu MiB of address space are needed", size >> 20);
    if (limited(RLIMIT_AS)) {
        print_limit(RLIMIT_AS, what);
    } else if (limited(RLIMIT_DATA)) {
        print_limit(RLIMIT_DATA, what); // which bounds private mappings too
    } else {
        std::fprintf(stderr, "flockgate-etcd: %s: %s\n", what, std::strerror(errno));
    }
    return false;
}

// The main thread's stack in use now, from its top: the arguments and the
// environment lie there, and count against RLIMIT_STACK too; 0 where
// /proc cannot tell.
size_t stack_in_use() {
    FILE *maps = std::fopen("/proc/self/maps", "re");
    if (maps == nullptr) {
        return 0;
    }
    char line[512];
    unsigned long long top = 0;
    while (std::fgets(line, sizeof line, maps) != nullptr) {
        if (std::strstr(line, "[stack]") != nullptr) {
            const char *end = std::strchr(line, '-');
            top = end != nullptr ? std::strtoull(end + 1, nullptr, 16) : 0;
            break;
        }
    }
    std::fclose(maps);
    char here = 0;
    auto at = static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(&here));
    return top > at ? static_cast<size_t>(top - at) : 0;
}

// The main thread's stack grows as it is used, up to RLIMIT_STACK; past
// it the process dies of SIGSEGV, with no line.
bool stack_to_be_had() {
    struct rlimit limit = {};
    if (getrlimit(RLIMIT_STACK, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) {
        return true;
    }
    size_t used = stack_in_use();
    if (limit.rlim_cur >= used && limit.rlim_cur - used >= stack_needed) {
        return true;
    }
    char what[96];
    std::snprintf(what, sizeof what, "%zu KiB of stack are needed beyond the %zu KiB in use",
                  stack_needed >> 10, (used + 1023) >> 10);
    print_limit(RLIMIT_STACK, what, false);
    return false;
}

} // namespace

void bound_memory_use() { mallopt(M_ARENA_MAX, 1); }

bool machine_has_room(size_t members, bool renews_a_lease) {
    int descriptors = descriptors_base + static_cast<int>(members < 32 ? members : 32);
    return stack_to_be_had() && descriptors_to_be_had(descriptors) &&
           memory_to_be_had(address_space_needed) &&
           threads_to_be_had(renews_a_lease ? threads_needed : threads_needed - 1);
}

void report_no_thread(const char *what) { name_thread_limit(what, EAGAIN); }
