// A look at what a member speaks, for a call that failed without saying
// why: an http:// endpoint of a member that serves TLS only, or an https://
// one of a plain member, fail gRPC's calls as an unreachable member would,
// until the deadline.
#ifndef FLOCKGATE_ETCD_SCHEME_PROBE_H
#define FLOCKGATE_ETCD_SCHEME_PROBE_H

#include <chrono>
#include <string>

enum class Speaks {
    plain_http2, // answered a plain HTTP/2 preface with its settings
    not_plain,   // answered it otherwise
    // Took the connection, then closed or reset it without a byte: what a
    // member that serves TLS only does, and what the port of a member
    // that is going down does for a moment.
    closed,
    unknown, // not reached (down, refused, a name not resolved, too slow)
};

// Connects to target (host:port, [v6]:port) and sends a plain HTTP/2
// preface, until `until` at the latest.
Speaks probe_member(const std::string &target, std::chrono::steady_clock::time_point until);

#endif
