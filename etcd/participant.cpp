#include "participant.h"

#include <pthread.h>
#include <sys/random.h>

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <mutex>

#include "etcd_lines.h"
#include "keepalive.h"
#include "lines.h"
#include "protocol.h"
#include "watcher.h"

namespace {

// Set by the thread that takes SIGINT and SIGTERM.
std::atomic<int> interrupted{0};

// The watch a signal wakes, while one waits.
std::mutex waiting_lock;
Watcher *waiting = nullptr;

struct WaitingOn {
    explicit WaitingOn(Watcher &watcher) {
        std::lock_guard<std::mutex> hold(waiting_lock);
        waiting = &watcher;
    }
    ~WaitingOn() {
        std::lock_guard<std::mutex> hold(waiting_lock);
        waiting = nullptr;
    }
    WaitingOn(const WaitingOn &) = delete;
    WaitingOn &operator=(const WaitingOn &) = delete;
};

// Runs only where the signal thread could not start; otherwise the signals
// stay blocked in every thread, and the handler is there for a disposition
// other than "ignore", so that a signal the parent told us to ignore still
// reaches sigwait(). The poll then notices the flag.
extern "C" void note_interrupt(int /*signal*/) { interrupted.store(1); }
// Never a lock; on armel only the kernel's helpers know it (value 1, not 2).
static_assert(ATOMIC_INT_LOCK_FREE != 0, "safe to store in a handler");

sigset_t interrupt_signals;

extern "C" void *take_interrupts(void * /*unused*/) {
    int signal = 0;
    while (sigwait(&interrupt_signals, &signal) == 0) {
        interrupted.store(1);
        std::lock_guard<std::mutex> hold(waiting_lock);
        if (waiting != nullptr) {
            waiting->interrupt();
        }
    }
    return nullptr;
}

// The steps before the wait may take this long even when the timeout is
// shorter: a participant with timeout 0 can still complete the count.
constexpr auto least_budget = std::chrono::seconds(2);
// After the deadline: time to withdraw, or to learn that the release came.
constexpr auto grace = std::chrono::seconds(3);
// How often a waiting participant looks at its lease; a signal wakes it at
// once. Each look wakes gRPC's threads too, which counts when a thousand
// participants wait on one machine.
constexpr auto poll = std::chrono::seconds(1);

int64_t random_lease_id() {
    uint64_t bits = 0;
    while (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    }
    auto id = static_cast<int64_t>(bits & 0x7fffffffffffffffULL);
    return id == 0 ? 1 : id;
}

// A failed call: its line on stdout, its cause on stderr.
bool fail_call(const char *what, const CallResult &result) {
    if (interrupted != 0) {
        print_line(line_interrupted);
        return false;
    }
    print_line(is_transient(result.status) ? line_etcd_unavailable : line_etcd_failed);
    report_cause(what, result);
    return false;
}

enum class Outcome { passed, failed };

// The arrival key was deleted at `revision`: released, or lost. A deletion
// by this participant's own withdrawal (one whose answer was lost) prints
// the withdrawal's reason.
Outcome settle_deletion(Barrier &b, int64_t revision, Clock::time_point until,
                        const char *withdrawn_line = line_time_out) {
    Loss loss = Loss::removed;
    CallResult result = why_deleted(b, revision, until, loss);
    if (!result.ok()) {
        fail_call("reading the release", result);
        return Outcome::failed;
    }
    switch (loss) {
    case Loss::released:
        return Outcome::passed;
    case Loss::withdrawn:
        print_line(withdrawn_line);
        return Outcome::failed;
    case Loss::expired:
        print_line(line_lease_expired);
        return Outcome::failed;
    case Loss::removed:
        break;
    }
    print_line(line_arrival_removed);
    return Outcome::failed;
}

// The deadline passed or a signal came: withdraw, unless the release won.
Outcome withdraw_or_settle(Barrier &b, Watcher &watcher, int64_t arrival_revision,
                           const char *line) {
    b.cluster.give_up_when(nullptr);
    Clock::time_point until = Clock::now() + grace;
    Withdrawal outcome = Withdrawal::gone;
    CallResult result = withdraw(b, arrival_revision, until, outcome);
    if (!result.ok()) {
        // Unreachable: the arrival stops counting when the lease runs out.
        print_line(line);
        report_cause("withdrawing the arrival", result);
        return Outcome::failed;
    }
    if (outcome == Withdrawal::withdrawn) {
        print_line(line);
        return Outcome::failed;
    }
    // Gone already: the watch tells when, and so whether it was a release.
    if (watcher.wait(until) == Watcher::Event::deleted) {
        Outcome settled = settle_deletion(b, watcher.revision(), until, line);
        if (settled == Outcome::passed && line == line_time_out) {
            return Outcome::passed;
        }
        if (settled == Outcome::passed) {
            print_line(line);
        }
        return Outcome::failed;
    }
    print_line(line);
    return Outcome::failed;
}

Outcome wait_for_release(Barrier &b, const KeepAlive &keepalive, int64_t arrival_revision,
                         Clock::time_point deadline) {
    Watcher watcher(b.cluster, b.arrived_key(), arrival_revision);
    WaitingOn wakes_on_signal(watcher);
    for (;;) {
        Clock::time_point now = Clock::now();
        switch (watcher.wait(std::min(deadline, now + poll))) {
        case Watcher::Event::deleted:
            return settle_deletion(b, watcher.revision(), std::max(deadline, Clock::now() + grace));
        case Watcher::Event::compacted:
            print_line(line_watch_compacted);
            return Outcome::failed;
        case Watcher::Event::nothing_yet:
            break;
        }
        if (keepalive.lease_gone()) {
            // The arrival went with the lease, unless a release took it
            // first: the watch tells which.
            Clock::time_point until = Clock::now() + grace;
            if (watcher.wait(until) == Watcher::Event::deleted) {
                return settle_deletion(b, watcher.revision(), until);
            }
            print_line(line_lease_expired);
            return Outcome::failed;
        }
        if (interrupted != 0) {
            return withdraw_or_settle(b, watcher, arrival_revision, line_interrupted);
        }
        if (Clock::now() >= deadline) {
            return withdraw_or_settle(b, watcher, arrival_revision, line_time_out);
        }
    }
}

Outcome meet(Barrier &b, const KeepAlive &keepalive, Clock::time_point deadline,
             Clock::time_point setup_until) {
    Arrival arrival;
    CallResult result = arrive(b, setup_until, arrival);
    if (!result.ok()) {
        fail_call("arriving", result);
        return Outcome::failed;
    }
    if (arrival.kind == Arrival::mismatch) {
        print_mismatch(b.n, arrival.their_count);
        return Outcome::failed;
    }
    bool self_released = false;
    if (arrival.count >= b.n) {
        result = release_while_complete(b, setup_until, self_released);
        if (!result.ok() && !is_transient(result.status)) {
            print_progress(static_cast<int32_t>(arrival.count), b.n);
            fail_call("releasing", result);
            return Outcome::failed;
        }
        if (!result.ok()) {
            // The waiters may still be released by another arrival.
            report_cause("releasing", result);
        }
    }
    // Printed after the release, so output that blocks holds back nobody
    // but this participant.
    print_progress(static_cast<int32_t>(arrival.count), b.n);
    if (self_released) {
        return Outcome::passed;
    }
    if (interrupted != 0) {
        Watcher watcher(b.cluster, b.arrived_key(), arrival.revision);
        WaitingOn wakes_on_signal(watcher);
        return withdraw_or_settle(b, watcher, arrival.revision, line_interrupted);
    }
    return wait_for_release(b, keepalive, arrival.revision, deadline);
}

} // namespace

void watch_for_interrupts() {
    struct sigaction action = {};
    action.sa_handler = note_interrupt;
    sigemptyset(&action.sa_mask);
    sigaction(SIGINT, &action, nullptr);
    sigaction(SIGTERM, &action, nullptr);
    // Blocked here, before gRPC starts a thread, so every thread inherits
    // the mask and one thread of our own takes the signals as they come.
    sigemptyset(&interrupt_signals);
    sigaddset(&interrupt_signals, SIGINT);
    sigaddset(&interrupt_signals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &interrupt_signals, nullptr);
    pthread_t taker;
    if (pthread_create(&taker, nullptr, take_interrupts, nullptr) == 0) {
        pthread_detach(taker);
    } else {
        pthread_sigmask(SIG_UNBLOCK, &interrupt_signals, nullptr);
    }
}

bool take_part(Cluster &cluster, const Options &options, int32_t n, int32_t wait_timeout,
               Clock::time_point arrival) {
    Clock::time_point deadline = arrival + std::chrono::seconds(wait_timeout);
    Clock::time_point setup_until = std::max(deadline, arrival + least_budget);
    std::string prefix = "/flockgate/" + options.name + "/";

    if (n <= 1) {
        print_line(line_below_two);
        CallResult result = remove_barrier(cluster, prefix, setup_until);
        if (!result.ok()) {
            report_cause("removing the barrier's keys", result);
        }
        return false;
    }

    int64_t lease = random_lease_id();
    Barrier b{cluster, prefix, n, lease, id_of(lease), options.lease_ttl};
    cluster.give_up_when(&interrupted);
    CallResult result = grant_lease(b, setup_until);
    if (!result.ok()) {
        return fail_call("granting the lease", result);
    }
    Outcome outcome = Outcome::failed;
    {
        KeepAlive keepalive(cluster, lease, b.ttl);
        if (interrupted != 0) {
            print_line(line_interrupted);
        } else {
            outcome = meet(b, keepalive, deadline, setup_until);
        }
    }
    // Everything of this participant's goes with its lease; one that
    // cannot be revoked now runs out by itself.
    cluster.give_up_when(nullptr);
    result = revoke_lease(b, Clock::now() + std::chrono::seconds(1));
    if (!result.ok()) {
        report_cause("revoking the lease", result);
    }
    return outcome == Outcome::passed;
}
