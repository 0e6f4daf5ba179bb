#include "interrupts.h"

#include <pthread.h>

#include <atomic>
#include <csignal>
#include <mutex>

#include "guard.h"

namespace {

// Every signal whose default action ends the process and that a user, a
// terminal, a supervisor or a timer sends: a closed ssh session or terminal
// sends SIGHUP, `timeout` SIGTERM, a shell's `kill -s USR1` or an alarm()
// of a wrapper the others. A SIGHUP that was already ignored when the
// process started stays ignored: only nohup or `trap '' HUP` ignore it, and
// they mean it. SIGINT and SIGQUIT are ignored by shells for every
// background job as a matter of course, so those are taken all the same.
struct Taken {
    int signal;
    bool keep_if_ignored;
};
constexpr Taken taken[] = {
    {SIGHUP, true},   {SIGINT, false},  {SIGQUIT, false}, {SIGTERM, false},
    {SIGUSR1, false}, {SIGUSR2, false}, {SIGALRM, false},
};

// Set by the thread that takes the signals.
std::atomic<bool> from_thread{false};
// Set by the handler, which runs only where that thread could not start.
volatile std::sig_atomic_t from_handler = 0;
bool taker_runs = false;

std::mutex waking_lock;
Wakeable *waking = nullptr;

sigset_t signals;

extern "C" void note_signal(int /*signal*/) {
    from_handler = 1;
    guard_soon();
}

extern "C" void *take_signals(void * /*unused*/) {
    int signal = 0;
    while (sigwait(&signals, &signal) == 0) {
        if (signal == SIGCONT) {
            guard_resumed(); // no interrupt: the process was resumed
            continue;
        }
        from_thread.store(true);
        // Where the withdrawal stalls, the guard ends the process soon.
        guard_soon();
        std::lock_guard<std::mutex> hold(waking_lock);
        if (waking != nullptr) {
            waking->wake();
        }
    }
    return nullptr;
}

} // namespace

void note_signals_from_the_start() {
    static bool noted = false;
    if (noted) {
        return;
    }
    noted = true;
    sigemptyset(&signals);
    for (const Taken &t : taken) {
        struct sigaction was = {};
        sigaction(t.signal, nullptr, &was);
        if (t.keep_if_ignored && was.sa_handler == SIG_IGN) {
            continue;
        }
        // A handler rather than the default or an inherited "ignore", so
        // that the signal reaches sigwait().
        struct sigaction action = {};
        action.sa_handler = note_signal;
        sigemptyset(&action.sa_mask);
        sigaction(t.signal, &action, nullptr);
        sigaddset(&signals, t.signal);
    }
}

void arm_interrupts() {
    note_signals_from_the_start();
    // SIGCONT too, which still resumes the process: its news is taken here
    // rather than by a handler that would break a wait of gRPC's threads.
    sigaddset(&signals, SIGCONT);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t taker;
    taker_runs = pthread_create(&taker, nullptr, take_signals, nullptr) == 0;
    if (taker_runs) {
        pthread_detach(taker);
    } else {
        // The handler notes them, and the waits poll for the note.
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
    }
}

bool interrupted() { return from_thread.load() || from_handler != 0; }

bool signals_wake_waits() { return taker_runs; }

namespace {

class SignalNews final : public NewsSource {
  public:
    void wake_on_news(Wakeable *wait) override {
        std::lock_guard<std::mutex> hold(waking_lock);
        waking = wait;
        if (wait != nullptr && interrupted()) {
            wait->wake(); // came just before
        }
    }
};

} // namespace

NewsSource &signal_news() {
    static SignalNews news;
    return news;
}
