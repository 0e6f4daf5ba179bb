#include "output.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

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

Route route = Route::as_is;
int out = STDOUT_FILENO;

// The lines not yet written, from held_from to held_to. Lines are a few,
// and short; what would not fit is dropped, as by a reader that has gone.
char held[1 << 16];
volatile std::sig_atomic_t held_from = 0;
volatile std::sig_atomic_t held_to = 0;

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
ssize_t write_some(const char *data, size_t size) {
    switch (route) {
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
ssize_t write_what_goes(const char *data, size_t size) {
    size_t done = 0;
    while (done < size) {
        ssize_t n = write_some(data + done, size - done);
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

// Waits until stdout has room, for at most `ms` (-1: as long as it takes).
void wait_for_room(int ms) {
    struct pollfd room = {out, POLLOUT, 0};
    while (poll(&room, 1, ms) < 0 && errno == EINTR && ms < 0) {
    }
}

void push_held() {
    int from = held_from;
    int to = held_to;
    ssize_t n = write_what_goes(held + from, static_cast<size_t>(to - from));
    // Through size_t: ssize_t is int itself on 32-bit targets.
    held_from = n < 0 ? to : from + static_cast<int>(static_cast<size_t>(n));
    if (held_from == held_to) {
        held_from = 0;
        held_to = 0;
    }
}

ssize_t take(void * /*cookie*/, const char *data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        if (at_line_start) {
            note_line(data + i, size - i);
        }
        at_line_start = data[i] == '\n';
    }
    size_t room = sizeof held - static_cast<size_t>(held_to);
    size_t kept = size < room ? size : room;
    std::memcpy(held + held_to, data, kept);
    held_to = held_to + static_cast<int>(kept);
    push_held();
    return static_cast<ssize_t>(size); // stdio never sees a failure
}

Route choose_route() {
    struct stat about = {};
    if (fstat(STDOUT_FILENO, &about) != 0) {
        return Route::as_is; // closed: every write fails and is dropped
    }
    int flags = fcntl(STDOUT_FILENO, F_GETFL);
    if (S_ISSOCK(about.st_mode)) {
        return Route::socket_send;
    }
    bool may_block =
        S_ISFIFO(about.st_mode) || (S_ISCHR(about.st_mode) && isatty(STDOUT_FILENO) != 0);
    if (!may_block || (flags >= 0 && (flags & O_NONBLOCK) != 0)) {
        return Route::as_is;
    }
    int own = open("/proc/self/fd/1", O_WRONLY | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    struct stat same = {};
    if (own >= 0 && fstat(own, &same) == 0 && same.st_dev == about.st_dev &&
        same.st_ino == about.st_ino && same.st_rdev == about.st_rdev) {
        out = own;
        return Route::own_description;
    }
    if (own >= 0) {
        close(own);
    }
    return Route::when_room;
}

} // namespace

void write_lines_as_they_happen() {
    route = choose_route();
    cookie_io_functions_t io = {nullptr, take, nullptr, nullptr};
    FILE *lines = fopencookie(nullptr, "w", io);
    if (lines == nullptr) {
        return; // stdio's own buffering, then
    }
    setvbuf(lines, nullptr, _IOLBF, BUFSIZ);
    stdout = lines;
    // The ways out through exit() (usage, help, bad options) write theirs too.
    std::atexit(deliver_held_lines);
}

void deliver_held_lines() {
    std::fflush(stdout);
    while (held_from != held_to) {
        push_held();
        if (held_from != held_to) {
            wait_for_room(-1);
        }
    }
}

Said lines_said() { return static_cast<Said>(static_cast<int>(said)); }

void write_last_lines(const char *lines) {
    struct timespec now = {};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long until_ms = now.tv_sec * 1000LL + now.tv_nsec / 1000000 + 1000;
    const char *const parts[2] = {held + held_from, lines};
    const size_t sizes[2] = {static_cast<size_t>(held_to - held_from), std::strlen(lines)};
    for (int p = 0; p < 2; ++p) {
        size_t done = 0;
        while (done < sizes[p]) {
            ssize_t n = write_what_goes(parts[p] + done, sizes[p] - done);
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
                wait_for_room(static_cast<int>(left));
            }
        }
    }
}
