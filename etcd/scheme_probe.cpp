/*
 * Finds out what a member speaks by opening a plain TCP connection, sending an HTTP/2 preface and
 * judging the first nine bytes that come back. probe_member splits the target, connect_to tries
 * the resolved addresses in turn, and the reply is then read on the same non-blocking socket.
 * Connecting and reading wait through wait_for against one shared deadline, so time spent on one
 * address is lost to the next and to the reply.
 */
#include "scheme_probe.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace {

// The client preface of HTTP/2 and an empty SETTINGS frame.
const char preface[] = "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n\0\0\0\4\0\0\0\0\0";
// Drops only the literal's own terminator: 24 bytes of preface and 9 of frame make 33. strlen
// would stop at the frame's first zero.
constexpr size_t preface_size = sizeof preface - 1;
// A frame header: 3 bytes of length, the type, flags, the stream.
constexpr unsigned char settings_frame = 4;

int left_ms(std::chrono::steady_clock::time_point until) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

bool wait_for(int fd, short events, std::chrono::steady_clock::time_point until) {
    pollfd one = {fd, events, 0};
    for (;;) {
        // The time left is worked out again each round, so a signal does not lengthen the wait.
        // Errors and hang-ups count as ready too; the caller's next call on the socket tells them
        // apart.
        int ready = poll(&one, 1, left_ms(until));
        if (ready >= 0 || errno != EINTR) {
            return ready > 0;
        }
    }
}

// A connected socket, or -1.
int connect_to(const std::string &host, const std::string &port,
               std::chrono::steady_clock::time_point until) {
    addrinfo hints = {};
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo *found = nullptr;
    if (getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) {
        return -1;
    }
    int fd = -1;
    for (addrinfo *a = found; a != nullptr && fd < 0; a = a->ai_next) {
        fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
        if (fd < 0) {
            continue;
        }
        int error = 0;
        socklen_t size = sizeof error;
        // A socket also turns writable when its connect fails, so SO_ERROR decides.
        bool connected = (connect(fd, a->ai_addr, a->ai_addrlen) == 0 ||
                          (errno == EINPROGRESS && wait_for(fd, POLLOUT, until) &&
                           getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0));
        if (!connected) {
            close(fd);
            fd = -1;
        }
    }
    freeaddrinfo(found);
    return fd;
}

} // namespace

Speaks probe_member(const std::string &target, std::chrono::steady_clock::time_point until) {
    // The last colon, since a v6 address has its own: [::1]:2379 gives [::1], then ::1 once the
    // brackets go, as getaddrinfo wants it.
    size_t colon = target.rfind(':');
    std::string host = target.substr(0, colon);
    if (host.size() > 2 && host.front() == '[') {
        host = host.substr(1, host.size() - 2);
    }
    int fd = connect_to(host, target.substr(colon + 1), until);
    if (fd < 0) {
        return Speaks::unknown;
    }
    Speaks speaks = Speaks::unknown;
    if (send(fd, preface, preface_size, MSG_NOSIGNAL) == static_cast<ssize_t>(preface_size)) {
        unsigned char reply[9] = {};
        size_t got = 0;
        while (got < sizeof reply && wait_for(fd, POLLIN, until)) {
            ssize_t n = recv(fd, reply + got, sizeof reply - got, 0);
            if (n < 0 && errno == EINTR) {
                continue;
            }
            if (n <= 0) {
                // Closed (or reset) at the first plain bytes: not plain HTTP/2.
                speaks = got == 0 ? Speaks::closed : Speaks::not_plain;
                break;
            }
            got += static_cast<size_t>(n);
        }
        // Running out of time with fewer than nine bytes leaves unknown.
        if (got == sizeof reply) {
            speaks = reply[3] == settings_frame ? Speaks::plain_http2 : Speaks::not_plain;
        }
    }
    close(fd);
    return speaks;
}
