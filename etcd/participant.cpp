#include "participant.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <memory>

#include "etcd_answers.h"
#include "etcd_lines.h"
#include "guard.h"
#include "interrupts.h"
#include "keepalive.h"
#include "label.h"
#include "limits_probe.h"
#include "lines.h"
#include "listing.h"
#include "protocol.h"
#include "watcher.h"

namespace {

// The steps before the wait may take this long even when the timeout is
// shorter: a participant with timeout 0 can still complete the count.
constexpr auto least_budget = std::chrono::seconds(2);
// After the deadline: time to withdraw, or to learn that the release came,
// and to revoke the lease; the participant has ended by then.
constexpr auto after_deadline = std::chrono::seconds(2);
// How long revoking the lease may take; a lease not revoked runs out.
constexpr auto revoke_budget = std::chrono::seconds(1);
// A waiting participant is woken by the watch, a signal, and the renewals'
// news (a member left, the lease gone); otherwise it sleeps until its
// deadline, in slices, since gRPC hands the end of a wait to the kernel as
// a time of day, and the deadline lives on the monotonic clock. Each wake
// for nothing wakes gRPC's threads too, which counts when a thousand
// participants wait on one machine. Where no thread takes the signals, it
// looks for one every second.
constexpr auto wait_slice = std::chrono::seconds(3);
constexpr auto signal_poll = std::chrono::seconds(1);
// Once the renewals find the lease gone, how long the watch has to tell
// whether a release took the arrival first: a watch that works sends what
// it has at once, or moves to another member within a second.
constexpr auto expiry_news_wait = std::chrono::seconds(2);

int64_t random_lease_id() {
    uint64_t bits = 0;
    while (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    }
    auto id = static_cast<int64_t>(bits & 0x7fffffffffffffffULL);
    return id == 0 ? 1 : id;
}

// A failed call: its line on stdout, its cause on stderr.
bool fail_call(const char *what, const CallResult &result) {
    if (interrupted()) {
        print_line(line_interrupted);
        return false;
    }
    if (lease_not_found(result.status)) {
        // A participant stopped (or cut off) past its lease in the middle
        // of a call: the lease went with everything on it.
        print_line(line_lease_expired);
    } else {
        print_line(is_transient(result.status) ? line_etcd_unavailable : line_etcd_failed);
    }
    report_cause(what, result);
    return false;
}

// The wall-clock time of a moment on the monotonic clock, in Unix
// milliseconds: when the participant arrived, for people on other machines.
int64_t unix_ms_at(Clock::time_point when) {
    auto wall = std::chrono::system_clock::now() - (Clock::now() - when);
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

// A participant of a protocol this one does not meet waits: nothing was
// written. What it wrote is printed only when it is a plain number.
void refuse_protocol(const Barrier &b, const std::string &theirs) {
    print_line(line_etcd_failed);
    bool plain = !theirs.empty() && theirs.size() <= 11 &&
                 theirs.find_first_not_of("0123456789") == std::string::npos;
    std::string protocol = plain ? "protocol " + theirs : "another protocol";
    std::fprintf(stderr,
                 "flockgate-etcd: arriving: a participant of %s waits at %s; this one speaks "
                 "protocol %s and does not meet it: nothing was written\n",
                 protocol.c_str(), b.prefix.c_str(), protocol_version);
}

enum class Outcome { passed, failed };

// Why the participant stops waiting, when it is not the release.
enum class Reason { time_out, interrupt };

const char *line_of(Reason reason) {
    return reason == Reason::time_out ? line_time_out : line_interrupted;
}

// One participant's times.
struct Times {
    Clock::time_point deadline;
    // Everything is over by then.
    Clock::time_point end_by;
};

// Until when a wait for the release sleeps.
Clock::time_point next_look(const Times &times) {
    return std::min(times.deadline,
                    Clock::now() + (signals_wake_waits() ? wait_slice : signal_poll));
}

// The limit of a step from here to the end; a participant that was
// stopped (SIGSTOP) past end_by gets a short while after it resumes.
Clock::time_point until_end(Times &times) {
    times.end_by = std::max(times.end_by, Clock::now() + std::chrono::seconds(1));
    return times.end_by;
}

// The wait is over (the deadline came, or a signal): what is left to do
// ends soon.
Clock::time_point until_wrapped_up(Times &times) {
    times.end_by = Clock::now() + after_deadline;
    return times.end_by;
}

// The arrival is gone: released, or lost. `withdrew` names the reason of
// this participant's own withdrawal, if it made one.
Outcome settle(Standing standing, const Reason *withdrew) {
    switch (standing) {
    case Standing::released:
        return Outcome::passed;
    case Standing::withdrawn:
        // Without a withdrawal of its own, every key of the barrier was removed.
        print_line(withdrew != nullptr ? line_of(*withdrew) : line_arrival_removed);
        return Outcome::failed;
    case Standing::expired:
        print_line(line_lease_expired);
        std::fprintf(stderr, "flockgate-etcd: the cluster no longer has the lease, nor the "
                             "arrival on it\n");
        return Outcome::failed;
    case Standing::waiting:
    case Standing::removed:
        break;
    }
    print_line(line_arrival_removed);
    return Outcome::failed;
}

// The arrival key was deleted at `revision` (0: at a revision compaction
// has removed).
Outcome settle_deletion(Barrier &b, int64_t arrival_revision, int64_t revision,
                        Clock::time_point until, const Reason *withdrew) {
    Standing standing = Standing::removed;
    CallResult result;
    if (revision > 0) {
        result = why_deleted(b, arrival_revision, revision, until, standing);
    } else {
        int64_t now = 0;
        result = standing_now(b, arrival_revision, until, standing, now);
    }
    if (!result.ok()) {
        fail_call("reading the release", result);
        return Outcome::failed;
    }
    return settle(standing, withdrew);
}

// What the watch said, when it was not a deletion: true when the participant
// goes on waiting (after a compaction, from the key as it is now); otherwise
// `outcome` is the end.
bool take_news(Barrier &b, Watcher &watcher, Watcher::Event event, int64_t arrival_revision,
               Clock::time_point until, const Reason *withdrew, Outcome &outcome) {
    outcome = Outcome::failed;
    switch (event) {
    case Watcher::Event::deleted:
        // Released, when the watch told of the release too; else a read
        // tells why the arrival went.
        outcome = watcher.release_seen_at(watcher.revision())
                      ? Outcome::passed
                      : settle_deletion(b, arrival_revision, watcher.revision(), until, withdrew);
        return false;
    case Watcher::Event::compacted: {
        Standing standing = Standing::removed;
        int64_t now = 0;
        CallResult result = standing_now(b, arrival_revision, until, standing, now);
        if (!result.ok()) {
            fail_call("reading the arrival", result);
            return false;
        }
        if (standing == Standing::waiting) {
            watcher.resume_after(now);
            return true;
        }
        outcome = settle(standing, withdrew);
        return false;
    }
    case Watcher::Event::denied:
        print_line(line_etcd_failed);
        std::fprintf(stderr, "flockgate-etcd: watching the arrival: the member refuses the watch "
                             "(permission denied)\n");
        return false;
    case Watcher::Event::nothing_yet:
        break;
    }
    return true;
}

// The deadline passed or a signal came: withdraw, unless the release won.
Outcome withdraw_or_settle(Barrier &b, Watcher &watcher, int64_t arrival_revision, Reason reason,
                           Times &times) {
    b.cluster.give_up_when(nullptr);
    Clock::time_point until = until_wrapped_up(times);
    Withdrawal withdrawal = Withdrawal::gone;
    CallResult result = withdraw(b, arrival_revision, until, withdrawal);
    if (!result.ok()) {
        // Unreachable: the arrival stops counting when the lease runs out.
        print_line(line_of(reason));
        report_cause("withdrawing the arrival", result);
        return Outcome::failed;
    }
    if (withdrawal == Withdrawal::withdrawn) {
        print_line(line_of(reason));
        if (reason == Reason::time_out) {
            report_company(b.cluster, b.prefix, b.id, b.n, until);
        }
        return Outcome::failed;
    }
    // Gone already: the watch tells when, and so whether it was a release.
    // A participant that timed out passes when the release came first; one
    // that was asked to stop fails all the same.
    Outcome outcome = Outcome::failed;
    for (;;) {
        Watcher::Event event = watcher.wait(until);
        if (event == Watcher::Event::nothing_yet) {
            print_line(line_of(reason));
            return Outcome::failed;
        }
        if (!take_news(b, watcher, event, arrival_revision, until, &reason, outcome)) {
            break;
        }
    }
    if (outcome == Outcome::passed && reason == Reason::interrupt) {
        print_line(line_interrupted);
        return Outcome::failed;
    }
    return outcome;
}

// The renewals found the lease gone, and the arrival with it, unless a
// release took it first: the watch tells which, within moments where it
// works. It may never: a cluster built anew under the participant (with the
// same ID) has neither the lease nor its history.
Outcome settle_lease_gone(Barrier &b, Watcher &watcher, int64_t arrival_revision, Times &times) {
    Clock::time_point until = until_end(times);
    Clock::time_point news_by = std::min(until, Clock::now() + expiry_news_wait);
    Watcher::Event event = Watcher::Event::nothing_yet;
    do {
        event = watcher.wait(news_by);
    } while (event == Watcher::Event::nothing_yet && Clock::now() < news_by);
    Outcome outcome = Outcome::failed;
    if (event != Watcher::Event::nothing_yet &&
        !take_news(b, watcher, event, arrival_revision, until, nullptr, outcome)) {
        return outcome;
    }
    return settle(Standing::expired, nullptr);
}

Outcome wait_on(Barrier &b, KeepAlive &keepalive, Watcher &watcher, int64_t arrival_revision,
                Times &times) {
    WakeOnNews signals_wake(signal_news(), watcher);
    WakeOnNews renewals_wake(keepalive, watcher);
    for (;;) {
        Watcher::Event event = watcher.wait(next_look(times));
        Outcome outcome = Outcome::failed;
        if (event != Watcher::Event::nothing_yet) {
            if (!take_news(b, watcher, event, arrival_revision, until_end(times), nullptr,
                           outcome)) {
                return outcome;
            }
            continue;
        }
        if (keepalive.lease_gone()) {
            return settle_lease_gone(b, watcher, arrival_revision, times);
        }
        if (interrupted()) {
            return withdraw_or_settle(b, watcher, arrival_revision, Reason::interrupt, times);
        }
        if (Clock::now() >= times.deadline) {
            return withdraw_or_settle(b, watcher, arrival_revision, Reason::time_out, times);
        }
    }
}

Outcome wait_for_release(Barrier &b, KeepAlive &keepalive, int64_t arrival_revision, Times &times) {
    auto watcher =
        std::make_unique<Watcher>(b.cluster, b.arrived_key(), b.released_key(), arrival_revision);
    Outcome outcome = wait_on(b, keepalive, *watcher, arrival_revision, times);
    if (outcome == Outcome::passed) {
        // A released waiter's process ends at once, and the watch with it:
        // closing it first (a cancellation, then waiting out what is under
        // way) would only hold up the way out of every waiter released, all
        // of them at the same moment.
        static_cast<void>(watcher.release());
    }
    return outcome;
}

Outcome meet(Barrier &b, KeepAlive &keepalive, Times &times, Clock::time_point setup_until) {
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
    if (arrival.kind == Arrival::other_protocol) {
        refuse_protocol(b, arrival.their_protocol);
        return Outcome::failed;
    }
    // Past n, the arrival counts in the next episode: the line says where.
    auto place = static_cast<int32_t>(place_in_episode(arrival.count, b.n));
    bool self_released = false;
    if (arrival.count >= b.n) {
        result = release_while_complete(b, arrival, setup_until, self_released);
        if (!result.ok() && !is_transient(result.status)) {
            print_progress(place, b.n);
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
    print_progress(place, b.n);
    guard_says(line_time_out);
    if (self_released) {
        return Outcome::passed;
    }
    if (interrupted()) {
        Watcher watcher(b.cluster, b.arrived_key(), b.released_key(), arrival.revision);
        WakeOnNews signals_wake(signal_news(), watcher);
        return withdraw_or_settle(b, watcher, arrival.revision, Reason::interrupt, times);
    }
    return wait_for_release(b, keepalive, arrival.revision, times);
}

} // namespace

bool take_part(Cluster &cluster, const Options &options, int32_t n, int32_t wait_timeout,
               Clock::time_point arrival) {
    if (n <= 1) {
        // Nothing is removed: on other machines this barrier's participants
        // may be waiting, and what a gone participant leaves ends with its
        // lease.
        print_line(line_below_two);
        return false;
    }
    Times times;
    times.deadline = arrival + std::chrono::seconds(std::max(wait_timeout, 0));
    times.end_by = times.deadline + after_deadline;
    Clock::time_point setup_until = std::max(times.deadline, arrival + least_budget);

    int64_t lease = random_lease_id();
    std::string prefix = "/flockgate/" + options.name + "/";
    Barrier b{cluster, prefix, n, lease, id_of(lease), options.lease_ttl};
    b.label = label_record(unix_ms_at(arrival), options.label);
    cluster.give_up_when(interrupted);
    CallResult result = grant_lease(b, setup_until);
    if (!result.ok()) {
        return fail_call("granting the lease", result);
    }
    Outcome outcome = Outcome::failed;
    auto keepalive = std::make_unique<KeepAlive>(cluster, lease, b.ttl);
    if (!keepalive->started()) {
        print_line(line_local_limit);
        report_no_thread("no thread to keep the lease alive");
    } else if (interrupted()) {
        print_line(line_interrupted);
    } else {
        outcome = meet(b, *keepalive, times, setup_until);
    }
    // Everything of this participant's goes with its lease. One that
    // passed leaves it to run out: the release took its arrived/ and
    // waiting/ keys, and what is left (joined/, and the releaser's gate and
    // released) counts for nobody, while a revocation is a write through
    // the cluster's log on every participant's way out, most of what a
    // release of many takes. Its renewals end with the process, which the
    // caller ends at once: stopping them first would only hold it up.
    if (outcome == Outcome::passed) {
        static_cast<void>(keepalive.release());
        return true;
    }
    // One that failed revokes it, so that what it leaves goes now; a lease
    // that cannot be revoked runs out by itself.
    keepalive.reset();
    cluster.give_up_when(nullptr);
    Clock::time_point revoke_until = std::min(Clock::now() + revoke_budget, times.end_by);
    if (Clock::now() < revoke_until) {
        result = revoke_lease(b, revoke_until);
        if (!result.ok()) {
            report_cause("revoking the lease", result);
        }
    }
    return false;
}
