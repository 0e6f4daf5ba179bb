#include "participant.h"

#include <sys/random.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>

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
// The look from another member: a member sends history it has within a
// catch-up of its watches (100 ms).
constexpr auto second_look_wait = std::chrono::seconds(1);

int64_t random_lease_id() {
    uint64_t bits = 0;
    while (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    }
    auto id = static_cast<int64_t>(bits & 0x7fffffffffffffffULL);
    return id == 0 ? 1 : id;
}

// How the participant's road ends: it passed, or it failed with the line
// that names the failure and, once that is out, its cause on stderr. Told
// once, where the participant ends (tell()).
struct Outcome {
    bool passed = false;
    std::string line;
    std::function<void()> cause; // none where empty
};

Outcome passed() {
    Outcome outcome;
    outcome.passed = true;
    return outcome;
}

Outcome failed(std::string line, std::function<void()> cause = {}) {
    Outcome outcome;
    outcome.line = std::move(line);
    outcome.cause = std::move(cause);
    return outcome;
}

void tell(const Outcome &outcome) {
    if (outcome.passed) {
        return; // the caller's line
    }
    print_line(outcome.line.c_str());
    if (outcome.cause) {
        outcome.cause();
    }
}

// A failed call: its line, and its cause from the member's answer.
Outcome failed_call(const char *what, const CallResult &result) {
    if (interrupted()) {
        return failed(line_interrupted);
    }
    const char *line = is_transient(result.status) ? line_etcd_unavailable : line_etcd_failed;
    if (lease_not_found(result.status)) {
        // A participant stopped (or cut off) past its lease in the middle
        // of a call: the lease went with everything on it.
        line = line_lease_expired;
    }
    return failed(line, [what, result] { report_cause(what, result); });
}

// The wall-clock time of a moment on the monotonic clock, in Unix
// milliseconds: when the participant arrived, for people on other machines.
int64_t unix_ms_at(Clock::time_point when) {
    auto wall = std::chrono::system_clock::now() - (Clock::now() - when);
    return std::chrono::duration_cast<std::chrono::milliseconds>(wall.time_since_epoch()).count();
}

// A participant of a protocol this one does not meet waits: nothing was
// written. What it wrote is printed only when it is a plain number.
Outcome refused_protocol(const Barrier &b, const std::string &theirs) {
    bool plain = !theirs.empty() && theirs.size() <= 11 &&
                 theirs.find_first_not_of("0123456789") == std::string::npos;
    std::string protocol = plain ? "protocol " + theirs : "another protocol";
    return failed(line_etcd_failed, [protocol, prefix = b.prefix] {
        std::fprintf(stderr,
                     "flockgate-etcd: arriving: a participant of %s waits at %s; this one speaks "
                     "protocol %s and does not meet it: nothing was written\n",
                     protocol.c_str(), prefix.c_str(), protocol_version);
    });
}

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

// The limit of a step from here to the end, end_by, which it moves a
// second past now where it has passed: a participant that was stopped
// (SIGSTOP) past it gets a short while after it resumes.
Clock::time_point stretch_end_by(Times &times) {
    times.end_by = std::max(times.end_by, Clock::now() + std::chrono::seconds(1));
    return times.end_by;
}

// The wait is over (the deadline came, or a signal): moves end_by to soon,
// for what is left to do.
Clock::time_point move_end_by_to_wrap_up(Times &times) {
    times.end_by = Clock::now() + after_deadline;
    return times.end_by;
}

// The arrival is gone: released, or lost. `withdrew` names the reason of
// this participant's own withdrawal, if it made one.
Outcome settle(Standing standing, std::optional<Reason> withdrew) {
    switch (standing) {
    case Standing::released:
        return passed();
    case Standing::withdrawn:
        // Without a withdrawal of its own, every key of the barrier was removed.
        return failed(withdrew ? line_of(*withdrew) : line_arrival_removed);
    case Standing::expired:
        return failed(line_lease_expired, [] {
            std::fprintf(stderr, "flockgate-etcd: the cluster no longer has the lease, nor the "
                                 "arrival on it\n");
        });
    case Standing::waiting:
    case Standing::removed:
        break;
    }
    return failed(line_arrival_removed);
}

// One participant on its road through the barrier: its barrier, its
// times, its lease's renewals and, once it has arrived, its arrival and
// the watch on it. Each step gives the outcome, or goes on to the next.
class Participant {
  public:
    Participant(Barrier barrier, Times times) : b_(std::move(barrier)), times_(times) {}

    // Lease, arrival, release or wait.
    Outcome run(Clock::time_point setup_until);
    // After the outcome is told: what the participant leaves behind.
    void leave(const Outcome &outcome);

  private:
    Outcome meet(Clock::time_point setup_until);
    Outcome wait_on();
    Outcome settle_lease_gone();
    std::optional<Outcome> news_of_the_release(Clock::time_point until, Clock::time_point news_by);
    Outcome withdraw_or_settle(Reason reason);
    std::optional<Outcome> look_behind_the_watch(Clock::time_point until,
                                                 std::optional<Reason> withdrew);
    std::optional<Outcome> take_news(Watcher::Event event, Clock::time_point until,
                                     std::optional<Reason> withdrew);
    Outcome settle_deletion(int64_t revision, Clock::time_point until,
                            std::optional<Reason> withdrew);

    Barrier b_;
    Times times_;
    std::unique_ptr<KeepAlive> keepalive_; // once the lease is granted
    int64_t arrival_revision_ = 0;
    std::unique_ptr<Watcher> watcher_; // once it has arrived and waits
};

// The arrival key was deleted at `revision` (0: at a revision compaction
// has removed).
Outcome Participant::settle_deletion(int64_t revision, Clock::time_point until,
                                     std::optional<Reason> withdrew) {
    Standing standing = Standing::removed;
    CallResult result;
    if (revision > 0) {
        result = why_deleted(b_, arrival_revision_, revision, until, standing);
    } else {
        int64_t now = 0;
        result = standing_now(b_, arrival_revision_, until, standing, now);
    }
    if (!result.ok()) {
        return failed_call("reading the release", result);
    }
    return settle(standing, withdrew);
}

// The watch began after the arrival (revisions came in between): where the
// arrival stands is read from its keys as they are now, by `until`. One
// still waiting is told the rest by the watch. Where the read gets no answer
// in time, the watch starts over from the arrival, and tells what came in
// between when the member next catches up its watches, as it would have.
std::optional<Outcome> Participant::look_behind_the_watch(Clock::time_point until,
                                                          std::optional<Reason> withdrew) {
    Standing standing = Standing::removed;
    int64_t now = 0;
    if (!standing_now(b_, arrival_revision_, until, standing, now).ok()) {
        watcher_->resume_after(arrival_revision_);
        return std::nullopt;
    }
    if (standing == Standing::waiting) {
        return std::nullopt;
    }
    return settle(standing, withdrew);
}

// What the watch said: the end, or none where the participant goes on
// waiting (after a compaction, from the key as it is now).
std::optional<Outcome> Participant::take_news(Watcher::Event event, Clock::time_point until,
                                              std::optional<Reason> withdrew) {
    switch (event) {
    case Watcher::Event::deleted:
        // Released, when the watch told of the release too; else a read
        // tells why the arrival went.
        if (watcher_->release_seen_at(watcher_->revision())) {
            return passed();
        }
        return settle_deletion(watcher_->revision(), until, withdrew);
    case Watcher::Event::compacted: {
        Standing standing = Standing::removed;
        int64_t now = 0;
        CallResult result = standing_now(b_, arrival_revision_, until, standing, now);
        if (!result.ok()) {
            return failed_call("reading the arrival", result);
        }
        if (standing == Standing::waiting) {
            watcher_->resume_after(now);
            return std::nullopt;
        }
        return settle(standing, withdrew);
    }
    case Watcher::Event::began_late:
        return look_behind_the_watch(until, withdrew);
    case Watcher::Event::denied:
        return failed(line_etcd_failed, [] {
            std::fprintf(stderr, "flockgate-etcd: watching the arrival: the member refuses the "
                                 "watch (permission denied)\n");
        });
    case Watcher::Event::nothing_yet:
        break;
    }
    return std::nullopt;
}

// The deadline passed or a signal came: withdraw, unless the release won.
Outcome Participant::withdraw_or_settle(Reason reason) {
    b_.cluster.give_up_when(nullptr);
    Clock::time_point until = move_end_by_to_wrap_up(times_);
    Withdrawal withdrawal = Withdrawal::gone;
    int64_t withdrawn_at = 0;
    CallResult result = withdraw(b_, arrival_revision_, until, withdrawal, withdrawn_at);
    if (!result.ok()) {
        // Unreachable: the arrival stops counting when the lease runs out.
        return failed(line_of(reason),
                      [result] { report_cause("withdrawing the arrival", result); });
    }
    if (withdrawal == Withdrawal::withdrawn) {
        if (reason == Reason::time_out) {
            return failed(line_of(reason), [this, until, withdrawn_at] {
                report_company(b_.cluster, b_.prefix, b_.id, b_.n, withdrawn_at - 1, until);
            });
        }
        return failed(line_of(reason));
    }
    // Gone already: the watch tells when, and so whether it was a release.
    // A participant that timed out passes when the release came first; one
    // that was asked to stop fails all the same.
    for (;;) {
        Watcher::Event event = watcher_->wait(until);
        if (event == Watcher::Event::nothing_yet) {
            return failed(line_of(reason));
        }
        std::optional<Outcome> end = take_news(event, until, reason);
        if (end && end->passed && reason == Reason::interrupt) {
            return failed(line_interrupted);
        }
        if (end) {
            return *end;
        }
    }
}

// The renewals found the lease gone, and the arrival with it, unless a
// release took it first: the watch tells which, within moments where it
// works. A member can keep a watch quiet while it still passes renewals on
// (one that applies the log late, or has just resumed), so a watch that
// said nothing is asked once more, from another member, from the last
// revision it told: that member tells the history it missed. It may never
// tell: a cluster built anew under the participant (with the same ID) has
// neither the lease nor its history.
Outcome Participant::settle_lease_gone() {
    Clock::time_point until = stretch_end_by(times_);
    std::optional<Outcome> end =
        news_of_the_release(until, std::min(until, Clock::now() + expiry_news_wait));
    if (!end) {
        watcher_->move_on();
        end = news_of_the_release(until, std::min(until, Clock::now() + second_look_wait));
    }
    return end ? *end : settle(Standing::expired, std::nullopt);
}

// What the watch tells by `news_by` once the lease is gone: the end, or
// none where it told nothing.
std::optional<Outcome> Participant::news_of_the_release(Clock::time_point until,
                                                        Clock::time_point news_by) {
    do {
        Watcher::Event event = watcher_->wait(news_by);
        if (event == Watcher::Event::nothing_yet) {
            continue;
        }
        std::optional<Outcome> end = take_news(event, until, std::nullopt);
        if (end) {
            return end;
        }
        if (event != Watcher::Event::began_late) {
            // The arrival still there after a compaction.
            return settle(Standing::expired, std::nullopt);
        }
        // A late watch still waiting, or started over: its news is to come.
    } while (Clock::now() < news_by);
    return std::nullopt;
}

Outcome Participant::wait_on() {
    WakeOnNews signals_wake(signal_news(), *watcher_);
    WakeOnNews renewals_wake(*keepalive_, *watcher_);
    for (;;) {
        Watcher::Event event = watcher_->wait(next_look(times_));
        if (event != Watcher::Event::nothing_yet) {
            Clock::time_point until = stretch_end_by(times_);
            if (event == Watcher::Event::began_late) {
                // A look that finds no member ends by the deadline, which
                // then comes as it would have without the look.
                until = std::min(until, times_.deadline);
            }
            std::optional<Outcome> end = take_news(event, until, std::nullopt);
            if (end) {
                return *end;
            }
            continue;
        }
        if (keepalive_->lease_gone()) {
            return settle_lease_gone();
        }
        if (interrupted()) {
            return withdraw_or_settle(Reason::interrupt);
        }
        if (Clock::now() >= times_.deadline) {
            return withdraw_or_settle(Reason::time_out);
        }
    }
}

Outcome Participant::meet(Clock::time_point setup_until) {
    Arrival arrival;
    CallResult result = arrive(b_, setup_until, arrival);
    if (!result.ok()) {
        return failed_call("arriving", result);
    }
    if (arrival.kind == Arrival::mismatch) {
        return failed(mismatch_line(b_.n, arrival.their_count));
    }
    if (arrival.kind == Arrival::other_protocol) {
        return refused_protocol(b_, arrival.their_protocol);
    }
    // Past n, the arrival counts in the next episode: the line says where.
    auto place = static_cast<int32_t>(place_in_episode(arrival.count, b_.n));
    bool self_released = false;
    if (arrival.count >= b_.n && !arrival.released) {
        result = release_while_complete(b_, arrival, setup_until, self_released);
        if (!result.ok() && !is_transient(result.status)) {
            print_progress(place, b_.n);
            return failed_call("releasing", result);
        }
        if (!result.ok()) {
            // The waiters may still be released by another arrival.
            report_cause("releasing", result);
        }
    }
    // Printed after the release, so output that blocks holds back nobody
    // but this participant.
    print_progress(place, b_.n);
    guard_says(line_time_out);
    if (self_released || arrival.released) {
        return passed();
    }
    arrival_revision_ = arrival.revision;
    watcher_ = std::make_unique<Watcher>(b_.cluster, b_.arrived_key(), b_.released_key(),
                                         arrival.revision);
    if (interrupted()) {
        WakeOnNews signals_wake(signal_news(), *watcher_);
        return withdraw_or_settle(Reason::interrupt);
    }
    return wait_on();
}

Outcome Participant::run(Clock::time_point setup_until) {
    b_.cluster.give_up_when(interrupted);
    CallResult result = grant_lease(b_, setup_until);
    if (!result.ok()) {
        return failed_call("granting the lease", result);
    }
    keepalive_ = std::make_unique<KeepAlive>(b_.cluster, b_.lease, b_.ttl);
    if (!keepalive_->started()) {
        return failed(line_local_limit,
                      [] { report_no_thread("no thread to keep the lease alive"); });
    }
    if (interrupted()) {
        return failed(line_interrupted);
    }
    return meet(setup_until);
}

void Participant::leave(const Outcome &outcome) {
    if (!keepalive_) {
        return; // no lease was granted
    }
    // Everything of this participant's goes with its lease. One that
    // passed leaves it to run out: the release took its arrived/ and
    // waiting/ keys, and what is left (joined/, and the releaser's gate and
    // released) counts for nobody, while a revocation is a write through
    // the cluster's log on every participant's way out, most of what a
    // release of many takes. Its renewals end with the process, which the
    // caller ends at once: stopping them first would only hold it up. So
    // does its watch: closing it first (a cancellation, then waiting out
    // what is under way) would only hold up the way out of every waiter
    // released, all of them at the same moment.
    if (outcome.passed) {
        static_cast<void>(watcher_.release());
        static_cast<void>(keepalive_.release());
        return;
    }
    // One that failed revokes it, so that what it leaves goes now; a lease
    // that cannot be revoked runs out by itself.
    watcher_.reset();
    keepalive_.reset();
    b_.cluster.give_up_when(nullptr);
    Clock::time_point revoke_until = std::min(Clock::now() + revoke_budget, times_.end_by);
    if (Clock::now() < revoke_until) {
        CallResult result = revoke_lease(b_, revoke_until);
        if (!result.ok()) {
            report_cause("revoking the lease", result);
        }
    }
}

} // namespace

bool take_part(Cluster &cluster, const Options &options, int32_t n, int32_t wait_timeout,
               Clock::time_point arrival) {
    if (n <= 1) {
        // Nothing is removed: on other machines this barrier's participants
        // may be waiting, and what a gone participant leaves ends with its
        // lease.
        tell(failed(line_below_two));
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
    Participant participant(std::move(b), times);
    Outcome outcome = participant.run(setup_until);
    tell(outcome);
    participant.leave(outcome);
    return outcome.passed;
}
