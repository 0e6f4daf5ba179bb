#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// How a line reaches stdout without blocking.
enum class Route {
    // A file, a device that takes what it is given, or a descriptor that
    // is non-blocking already: write(2) as it is.
    as_is,
    // A pipe or a terminal, opened anew through /proc: a file description
    // of this process's own, non-blocking, so that nobody else who shares
    // stdout (the shell, the other commands of a pipeline) is touched.
    own_description,
    // A socket: each send is non-blocking by itself.
    socket_send,
    // A pipe or terminal that could not be opened anew: written only when
    // poll(2) says it has room, at most PIPE_BUF at a time.
    when_room,
};

// One of the two outputs, stdout with the lines and stderr with the causes.
struct Channel {
    int fd;
    Route route;
    int out;
    // The text not yet written, from held_from to held_to. Lines are a few,
    // and short; what would not fit is dropped, as by a reader that has gone.
    char held[1 << 16];
    volatile std::sig_atomic_t held_from;
    volatile std::sig_atomic_t held_to;
    // A thread is taking text or writing it (see begin_writing()).
    std::atomic<int> busy;
    // errno of a write that failed, its text dropped; 0 while none has.
    int lost;
};

Channel lines_out = {STDOUT_FILENO, Route::as_is, STDOUT_FILENO, {}, 0, 0, {0}, 0};
Channel causes_out = {STDERR_FILENO, Route::as_is, STDERR_FILENO, {}, 0, 0, {0}, 0};

// Set by a handler that ends the process: it writes the rest itself, and
// the threads write nothing more.
std::atomic<int> taken_over{0};

volatile std::sig_atomic_t said = static_cast<int>(Said::no_failure);
bool at_line_start = true;

void note_line(const char *line, size_t size) {
    auto starts = [&](const char *prefix) {
        size_t n = std::strlen(prefix);
        return size >= n && std::memcmp(line, prefix, n) == 0;
    };
    if (starts("Processes sync ")) {
        said = static_cast<int>(Said::outcome);
    } else if (starts("sync_wait: ") && said == static_cast<int>(Said::no_failure)) {
        said = static_cast<int>(Said::failure);
    }
}

// One try; -1 with errno EAGAIN when it would block.
ssize_t write_some(const Channel &c, const char *data, size_t size) {
    int out = c.out;
    switch (c.route) {
    case Route::as_is:
    case Route::own_description:
        return write(out, data, size);
    case Route::socket_send:
        return send(out, data, size, MSG_DONTWAIT | MSG_NOSIGNAL);
    case Route::when_room: {
        struct pollfd room = {out, POLLOUT, 0};
        if (poll(&room, 1, 0) != 1 || (room.revents & POLLOUT) == 0) {
            if ((room.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0) {
                errno = EPIPE;
                return -1;
            }
            errno = EAGAIN;
            return -1;
        }
        return write(out, data, size < PIPE_BUF ? size : PIPE_BUF);
    }
    }
    return -1;
}

// Writes what it can of data; returns how much went, or -1 when the rest
// is to be dropped (a reader gone, a broken descriptor).
ssize_t write_what_goes(Channel &c, const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write_some(c, data + done, size - done);
        if (n > 0) {
            done += static_cast<size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            break;
        } else {
            return -1;
        }
    }
    return static_cast<ssize_t>(done);
}

// Waits until the output has room, for at most `ms` (-1: as long as it
// takes).
void wait_for_room(const Channel &c, int ms) {
    struct pollfd room = {c.out, POLLOUT, 0};
    while (poll(&room, 1, ms) < 0 && errno == EINTR && ms < 0) {
    }
}

void push_held(Channel &c) {
    int from = c.held_from;
    int to = c.held_to;
    ssize_t n = write_what_goes(c, c.held + from, static_cast<size_t>(to - from));
    if (n < 0 && c.lost == 0) {
        c.lost = errno;
    }
    // Through size_t: ssize_t is int itself on 32-bit targets.
    c.held_from = n < 0 ? to : from + static_cast<int>(static_cast<size_t>(n));
    if (c.held_from == c.held_to) {
        c.held_from = 0;
        c.held_to = 0;
    }
}

// A thread takes and writes text with the process's signals held back and
// the channel marked busy, so that a handler that ends the process finds
// each byte either written and recorded or not yet written: a handler that
// ran between a write and its record wrote those bytes again. False where a
// handler has taken over; the signals are as they were then.
bool begin_writing(Channel &c, sigset_t &before) {
    sigset_t all;
    sigfillset(&all);
    pthread_sigmask(SIG_BLOCK, &all, &before);
    c.busy.store(1);
    if (taken_over.load() == 0) {
        return true;
    }
    c.busy.store(0);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return false;
}

void end_writing(Channel &c, const sigset_t &before) {
    c.busy.store(0);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
}

// A write under way on another thread is one non-blocking call: it ends in
// moments, but a handler does not wait for it past this.
constexpr long busy_wait_ms = 200;

void wait_until_idle(const Channel &c) {
    struct timespec pause = {0, 1000000};
    for (long waited = 0; c.busy.load() != 0 && waited < busy_wait_ms; ++waited) {
        nanosleep(&pause, nullptr);
    }
}

ssize_t take(void *cookie, const char *data, size_t size) {
    Channel &c = *static_cast<Channel *>(cookie);
    sigset_t before;
    if (!begin_writing(c, before)) {
        return static_cast<ssize_t>(size); // a handler writes what is left
    }
    for (size_t i = 0; i < size && &c == &lines_out; ++i) {
        if (at_line_start) {
            note_line(data + i, size - i);
        }
        at_line_start = data[i] == '\n';
    }
    size_t room = sizeof c.held - static_cast<size_t>(c.held_to);
    size_t kept = size < room ? size : room;
    std::memcpy(c.held + c.held_to, data, kept);
    c.held_to = c.held_to + static_cast<int>(kept);
    push_held(c);
    end_writing(c, before);
    return static_cast<ssize_t>(size); // stdio never sees a failure
}

Route choose_route(Channel &c) {
    struct stat about = {};
    if (fstat(c.fd, &about) != 0) {
        return Route::as_is; // closed: every write fails and is dropped
    }
    int flags = fcntl(c.fd, F_GETFL);
    if (S_ISSOCK(about.st_mode)) {
        return Route::socket_send;
    }
    bool may_block = S_ISFIFO(about.st_mode) || (S_ISCHR(about.st_mode) && isatty(c.fd) != 0);
    if (!may_block || (flags >= 0 && (flags & O_NONBLOCK) != 0)) {
        return Route::as_is;
    }
    if (c.fd != STDOUT_FILENO) {
        // A descriptor more would not fit the least the manual allows.
        return Route::when_room;
    }
    int own = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat same = {};
    if (own >= 0 && fstat(own, &same) == 0 && same.st_dev == about.st_dev &&
        same.st_ino == about.st_ino && same.st_rdev == about.st_rdev) {
        c.out = own;
        return Route::own_description;
    }
    if (own >= 0) {
        close(own);
    }
    return Route::when_room;
}

// A stream that writes into the channel; nullptr where none could be made
// (stdio's own buffering, then).
FILE *stream_to(Channel &c) {
    c.route = choose_route(c);
    cookie_io_functions_t io = {nullptr, take, nullptr, nullptr};
    FILE *stream = fopencookie(&c, "w", io);
    if (stream != nullptr) {
        setvbuf(stream, nullptr, _IOLBF, BUFSIZ);
    }
    return stream;
}

void deliver(Channel &c) {
    for (;;) {
        sigset_t before;
        if (!begin_writing(c, before)) {
            return;
        }
        push_held(c);
        bool done = c.held_from == c.held_to;
        end_writing(c, before);
        if (done) {
            return;
        }
        wait_for_room(c, -1);
    }
}

// From a signal handler: what is held, then `text`, giving a reader that
// does not take them `budget_ms`; async-signal-safe.
void write_last(Channel &c, const char *text, int budget_ms) {
    take_over_lines();
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long until_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + budget_ms;
    const char *const parts[2] = {c.held + c.held_from, text};
    const size_t sizes[2] = {static_cast<size_t>(c.held_to - c.held_from), std::strlen(text)};
    for (int p = 0; p < 2; ++p) {
        size_t done = 0;
        while (done < sizes[p]) {
            ssize_t n = write_what_goes(c, parts[p] + done, sizes[p] - done);
            if (n < 0) {
                return;
            }
            done += static_cast<size_t>(n);
            clock_gettime(CLOCK_MONOTONIC, &now);
            long long left = until_ms - (now.tv_sec * 1000LL + now.tv_nsec / 1000000);
            if (done < sizes[p]) {
                if (left <= 0) {
                    return;
                }
                wait_for_room(c, static_cast<int>(left));
            }
        }
    }
}

} // namespace

void write_lines_as_they_happen() {
    if (FILE *lines = stream_to(lines_out)) {
        stdout = lines;
    }
    if (FILE *causes = stream_to(causes_out)) {
        stderr = causes;
    }
    // The ways out through exit() (usage, help, bad options) write theirs too.
    std::atexit(deliver_held_lines);
}

void deliver_held_lines() {
    std::fflush(stdout);
    std::fflush(stderr);
    deliver(lines_out);
    deliver(causes_out);
}

int lines_lost() {
    std::fflush(stdout);
    return lines_out.lost;
}

Said take_over_lines() {
    taken_over.store(1);
    wait_until_idle(lines_out);
    wait_until_idle(causes_out);
    return static_cast<Said>(static_cast<int>(said));
}

void write_last_lines(const char *lines) { write_last(lines_out, lines, 1000); }

void write_last_cause(const char *text) { write_last(causes_out, text, 0); }
