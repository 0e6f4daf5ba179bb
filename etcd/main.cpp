// flockgate-etcd [options] <process num> <wait_timeout>: the barrier of
// flockgate, met through an etcd cluster instead of named semaphores.
#include <absl/synchronization/mutex.h>
#include <fcntl.h>
#include <grpc/support/log.h>
#include <grpcpp/version_info.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "cluster.h"
#include "etcd_lines.h"
#include "guard.h"
#include "interrupts.h"
#include "limits_probe.h"
#include "lines.h"
#include "listing.h"
#include "number_reader.h"
#include "options.h"
#include "output.h"
#include "participant.h"

namespace {

// Leaves the causes to report_cause: gRPC's own log tells a failure in its
// terms (a missing client certificate as "Corruption detected", say), in
// lines of its own format. GRPC_VERBOSITY or GRPC_TRACE in the environment
// keeps that log, for debugging.
void quiet_grpc_log() {
    if (std::getenv("GRPC_VERBOSITY") != nullptr || std::getenv("GRPC_TRACE") != nullptr) {
        return;
    }
    // The documented switch, read when gRPC starts: releases that log
    // through abseil take NONE.
    setenv("GRPC_VERBOSITY", "NONE", 1);
#if GRPC_CPP_VERSION_MAJOR == 1 && GRPC_CPP_VERSION_MINOR < 65
    // Older ones know no NONE, but let their log go nowhere.
    gpr_set_log_function([](gpr_log_func_args * /*unused*/) {});
#endif
}

// Turns off abseil's lock-order graph, which builds without NDEBUG (Debian's
// among them) keep up on every lock gRPC takes, to abort the process on a
// cycle: a debugging aid for gRPC's developers, and a few per cent of a
// waiting participant's CPU. Abseil's own documented switch.
void skip_lock_order_checks() {
    absl::SetMutexDeadlockDetectionMode(absl::OnDeadlockCycle::kIgnore);
}

// Opens each of stdin, stdout and stderr that is closed (`>&-`) on
// /dev/null, as daemons do: else the first descriptors opened (gRPC's epoll
// and eventfds, a connection) would take their numbers, and the lines and
// causes would be written into those. Where /dev/null cannot be had, they
// stay closed, and what is written to them is dropped.
void hold_standard_streams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (fcntl(fd, F_GETFD) != -1 || errno != EBADF) {
            continue;
        }
        // The lowest number free, which is this one: the lower are open.
        int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
}

// Before the libraries' own initialisers, which take the first half
// millisecond: a signal then would end the process without a line; and
// before anything opens a descriptor.
__attribute__((constructor(101))) void before_the_libraries() {
    note_signals_from_the_start();
    hold_standard_streams();
}

// Where the libraries are shared objects, their initialisers run before any
// constructor of the program, and gRPC's opens an eventfd (which it keeps
// where it got descriptor 0); the dynamic linker runs the program's preinit
// array before all of them. musl runs none, and its static build runs the
// constructor above first.
__attribute__((section(".preinit_array"),
               used)) void (*const before_shared_libraries)() = hold_standard_streams;

} // namespace

int main(int argc, char **argv) {
    // The wait counts from here, the participant's arrival.
    Clock::time_point arrival = Clock::now();
    std::signal(SIGPIPE, SIG_IGN);
    // A file past RLIMIT_FSIZE takes no more of the lines (EFBIG), as a
    // full disk takes none: they are dropped, and the run goes on.
    std::signal(SIGXFSZ, SIG_IGN);
    write_lines_as_they_happen();
    bound_memory_use();
    catch_aborts();
    // First, so that a signal soon after the start is taken too.
    arm_interrupts();

    Options options;
    switch (parse_options(argc, argv, options)) {
    case Parsed::exit_ok:
        return 0;
    case Parsed::exit_usage_error:
        return 2;
    case Parsed::run:
        break;
    }
    if (options.list) {
        // A stall past its calls' time, an abort or a signal ends it with
        // status 1 as well.
        guard_listing();
        arm_guard(arrival + list_budget + std::chrono::seconds(2));
        if (!machine_has_room(options.connection.endpoints.size(), false)) {
            deliver_held_lines();
            _exit(1);
        }
        quiet_grpc_log();
        skip_lock_order_checks();
        Cluster cluster(options.connection);
        bool listed = list_arrivals(cluster, options);
        guard_stand_down(listed ? 0 : 1);
        deliver_held_lines();
        // The list is the output: one that did not all go out is a failure.
        if (int lost = lines_lost(); listed && lost != 0) {
            std::fprintf(stderr, "flockgate-etcd: --list: writing standard output: %s\n",
                         std::strerror(lost));
            deliver_held_lines();
            _exit(1);
        }
        _exit(listed ? 0 : 1);
    }
    if (options.positional.size() != 2) {
        // Status 0, as flockgate: either command can stand in a script.
        print_line(line_etcd_usage);
        return 0;
    }
    int32_t process_num = 0;
    int32_t wait_timeout = 0;
    read_int32(options.positional[0], &process_num);
    read_int32(options.positional[1], &wait_timeout);

    // Whatever stalls from here on (gRPC without the threads it needs, say),
    // the participant ends by its deadline plus 2 seconds (take_part's).
    arm_guard(arrival + std::chrono::seconds(std::max(wait_timeout, 0)) + std::chrono::seconds(2));
    if (process_num > 1 && !machine_has_room(options.connection.endpoints.size(), true)) {
        guard_stand_down(1);
        print_line(line_local_limit);
        print_line(line_failed);
        deliver_held_lines();
        _exit(1);
    }
    // The machine has room: a stall from here on is the cluster's.
    guard_says(line_etcd_unavailable);
    quiet_grpc_log();
    skip_lock_order_checks();
    Cluster cluster(options.connection);
    bool passed = take_part(cluster, options, process_num, wait_timeout, arrival);
    guard_stand_down(passed ? 0 : 1);
    print_line(passed ? line_succeed : line_failed);
    // The outcome is out and the lease dealt with: nothing is left to do, so
    // the process ends here instead of waiting for gRPC's threads to wind
    // down one by one (tens of milliseconds when many participants end at
    // once). The lines go out first, until the guard's time at the latest.
    deliver_held_lines();
    _exit(passed ? 0 : 1);
}
