#include "guard.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#include "etcd_lines.h"
#include "lines.h"
#include "output.h"

namespace {

// A stopped process that resumes past the guard's time gets this long, as
// the steps of its orderly end have a moment each after a resume.
constexpr time_t after_resume = 3;
// A signal's orderly withdrawal has as long as the wait's end has.
constexpr time_t after_signal = 2;
// A process that runs takes a timer's signal within milliseconds of its
// time, even on a busy machine; one that takes it a quarter of a second or
// more later (in tenths of a second) was not run meanwhile: frozen by the
// cgroup freezer, which resumes a process with no SIGCONT. A process
// starved of the processor that long looks the same, and gets the same,
// a few times at most, so that the guard still ends it.
constexpr int late_by_tenths = 3;
constexpr std::sig_atomic_t late_resumes_at_most = 3;

timer_t guard_timer;
volatile std::sig_atomic_t guard_made = 0;
volatile std::sig_atomic_t stood_down = 0;
volatile std::sig_atomic_t settled_status = -1;
volatile std::sig_atomic_t signalled = 0;
// The monotonic second of the last SIGCONT.
volatile std::sig_atomic_t continued_at = -1000;
const char *volatile failure_line = line_local_limit;
// The monotonic tenth of a second the timer was last set to go off at
// (wrapping: only differences are used), and the late signals taken so far.
volatile std::sig_atomic_t due_tenths = 0;
volatile std::sig_atomic_t late_resumes = 0;
// --list: no barrier's lines and no arrival to tell of, a cause only.
volatile std::sig_atomic_t listing = 0;

// The lines still to say, after those said; async-signal-safe.
void say_last_lines(const char *failure) {
    if (listing != 0) {
        write_last_lines("");
        return;
    }
    char text[256] = "";
    auto add = [&](const char *part) {
        size_t at = std::strlen(text);
        size_t n = std::strlen(part);
        if (at + n + 2 < sizeof text) {
            std::memcpy(text + at, part, n);
            text[at + n] = '\n';
            text[at + n + 1] = '\0';
        }
    };
    switch (take_over_lines()) {
    case Said::no_failure:
        add(failure);
        add(line_failed);
        break;
    case Said::failure:
        add(line_failed);
        break;
    case Said::outcome:
        break;
    }
    write_last_lines(text);
}

struct timespec monotonic_now() {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

time_t monotonic_second() { return monotonic_now().tv_sec; }

// A monotonic time in tenths of a second, wrapped to what a sig_atomic_t
// holds.
std::sig_atomic_t tenths_of(struct timespec t) {
    auto tenths = static_cast<unsigned long long>(t.tv_sec) * 10 +
                  static_cast<unsigned long long>(t.tv_nsec / 100000000);
    return static_cast<std::sig_atomic_t>(static_cast<unsigned>(tenths));
}

void note_due(struct timespec due) { due_tenths = tenths_of(due); }

// How many tenths of a second the timer's signal came after its time.
int tenths_late() {
    auto now = static_cast<unsigned>(tenths_of(monotonic_now()));
    return static_cast<int>(now - static_cast<unsigned>(due_tenths));
}

// Sets the timer to go off `seconds` from now, unless it goes off sooner
// (`sooner`) or later (`later`) already.
void guard_in(time_t seconds, bool sooner) {
    if (guard_made == 0 || stood_down != 0) {
        return;
    }
    struct itimerspec left = {};
    timer_gettime(guard_timer, &left);
    bool armed = left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0;
    if (armed && (sooner ? left.it_value.tv_sec < seconds : left.it_value.tv_sec >= seconds)) {
        return;
    }
    struct itimerspec when = {};
    when.it_value.tv_sec = seconds;
    struct timespec due = monotonic_now();
    due.tv_sec += seconds;
    timer_settime(guard_timer, 0, &when, nullptr);
    // After the timer: a handler that finds it set reads nothing more.
    note_due(due);
}

extern "C" void on_guard(int /*signal*/, siginfo_t * /*info*/, void * /*context*/) {
    if (stood_down != 0) {
        return;
    }
    struct itimerspec left = {};
    timer_gettime(guard_timer, &left);
    if (left.it_value.tv_sec != 0 || left.it_value.tv_nsec != 0) {
        return; // set later since, after a resume or a signal
    }
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGCONT) != 0 || monotonic_second() - continued_at <= 1) {
        guard_in(after_resume, false); // the time passed while stopped
        return;
    }
    if (tenths_late() >= late_by_tenths && late_resumes < late_resumes_at_most) {
        late_resumes = late_resumes + 1;
        guard_resumed(); // the time passed while frozen
        return;
    }
    stood_down = 1;
    if (settled_status >= 0) {
        // Only lines were left, for a reader that did not take them: they
        // are dropped, and the status stays the barrier's.
        _exit(settled_status);
    }
    say_last_lines(signalled != 0 ? line_interrupted : failure_line);
    if (listing != 0) {
        write_last_cause("flockgate-etcd: --list not done by its time: ended by its guard (a "
                         "call to the cluster had not returned, or the machine could not run "
                         "it)\n");
        _exit(1);
    }
    write_last_cause("flockgate-etcd: not done by its time: ended by its guard (a call to the "
                     "cluster had not returned, or the machine could not run it); an arrival "
                     "it made counts until its lease runs out, unless a release took it\n");
    _exit(1);
}

extern "C" void on_continue(int /*signal*/) { guard_resumed(); }

// "flockgate-etcd: <what> SIGABRT from process PID<rest>\n" to stderr;
// async-signal-safe.
void say_sent_abort(const char *what, pid_t sender, const char *rest) {
    char digits[16];
    int at = sizeof digits;
    digits[--at] = '\0';
    auto left = static_cast<unsigned long>(sender);
    do {
        digits[--at] = static_cast<char>('0' + left % 10);
        left /= 10;
    } while (left != 0 && at > 0);
    char text[256] = "flockgate-etcd: ";
    const char *const parts[] = {what, " SIGABRT from process ", digits + at, rest, "\n"};
    for (const char *part : parts) {
        size_t used = std::strlen(text);
        size_t n = std::strlen(part);
        if (used + n < sizeof text) {
            std::memcpy(text + used, part, n + 1);
        }
    }
    write_last_cause(text);
}

extern "C" void on_abort(int /*signal*/, siginfo_t *info, void * /*context*/) {
    stood_down = 1;
    // Sent by another process (kill -ABRT, a supervisor's watchdog), not
    // raised here by abort(): a signal from outside, told as one. It ends
    // the process now, as asked, without the withdrawal.
    bool sent = info != nullptr && info->si_code <= 0 && info->si_pid != getpid();
    if (sent) {
        say_last_lines(line_interrupted);
        say_sent_abort(listing != 0 ? "--list ended by" : "ended by", info->si_pid,
                       listing != 0 ? "" : "; an arrival counts until its lease runs out");
        _exit(listing != 0 || settled_status < 0 ? 1 : settled_status);
    }
    say_last_lines(line_local_limit);
    if (listing != 0) {
        write_last_cause("flockgate-etcd: --list aborted inside gRPC or abseil, most likely "
                         "short of memory, threads or descriptors\n");
        _exit(1);
    }
    write_last_cause("flockgate-etcd: aborted inside gRPC or abseil, most likely short of memory, "
                     "threads or descriptors; an arrival counts until its lease runs out\n");
    _exit(settled_status >= 0 ? settled_status : 1); // the barrier's, once it is known
}

} // namespace

bool arm_guard(Clock::time_point end_by) {
    int guard_signal = SIGRTMIN;
    struct sigaction action = {};
    action.sa_sigaction = on_guard;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    sigaction(guard_signal, &action, nullptr);
    struct sigaction resumed = {};
    resumed.sa_handler = on_continue;
    resumed.sa_flags = SA_RESTART;
    sigemptyset(&resumed.sa_mask);
    sigaction(SIGCONT, &resumed, nullptr);

    // To this thread alone: a handler that runs on one of gRPC's threads
    // breaks its wait there (EINTR), and abseil's waiter then asserts that
    // the thread has an identity of its own, which some of them lack.
    struct sigevent event = {};
    event.sigev_notify = SIGEV_THREAD_ID;
    event.sigev_signo = guard_signal;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    if (timer_create(CLOCK_MONOTONIC, &event, &guard_timer) != 0) {
        return false;
    }
    guard_made = 1;
    // Deadlines are on the steady clock, which is CLOCK_MONOTONIC.
    long long ns =
        std::chrono::duration_cast<std::chrono::nanoseconds>(end_by.time_since_epoch()).count();
    struct itimerspec when = {};
    when.it_value.tv_sec = static_cast<time_t>(ns / 1000000000);
    when.it_value.tv_nsec = static_cast<long>(ns % 1000000000);
    if (when.it_value.tv_sec <= 0 && when.it_value.tv_nsec <= 0) {
        when.it_value.tv_nsec = 1;
    }
    bool set = timer_settime(guard_timer, TIMER_ABSTIME, &when, nullptr) == 0;
    note_due(when.it_value);
    if (signalled != 0) {
        guard_in(after_signal, true); // a signal came before the guard was made
    }
    return set;
}

void guard_says(const char *line) { failure_line = line; }

void guard_resumed() {
    continued_at = static_cast<std::sig_atomic_t>(monotonic_second());
    guard_in(after_resume, false);
}

void guard_listing() {
    listing = 1;
    if (signalled != 0) {
        guard_soon(); // a signal came before
    }
}

void guard_soon() {
    signalled = 1;
    if (listing != 0) {
        // Nothing to withdraw: the list ends now, as a signal's default
        // action would have it, with its status.
        stood_down = 1;
        write_last_lines("");
        write_last_cause("flockgate-etcd: --list interrupted by a signal\n");
        _exit(1);
    }
    if (settled_status >= 0) {
        // Only the last lines are left, waiting for a reader.
        write_last_lines("");
        _exit(settled_status);
    }
    guard_in(after_signal, true);
}

void guard_stand_down(int status) {
    // The timer stays as it is: the lines have until then.
    settled_status = status;
}

void catch_aborts() {
    struct sigaction action = {};
    action.sa_sigaction = on_abort;
    action.sa_flags = SA_SIGINFO;
    sigemptyset(&action.sa_mask);
    sigaction(SIGABRT, &action, nullptr);
}
