// gRPC sizes its thread pools by the processors the machine has: 23 threads
// on 15 cores for a participant that waits on one stream. A participant
// needs no more than two, so the static binary (linked with --wrap=sysconf)
// answers that one question itself, and every other goes to the C library.
// The threads test holds a waiting participant to a few threads, whatever
// the machine.
#include <unistd.h>

namespace {
constexpr long processors_told = 2;
} // namespace

// The names are the linker's.
// NOLINTBEGIN(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
extern "C" long __real_sysconf(int name);
extern "C" long __wrap_sysconf(int name);

extern "C" long __wrap_sysconf(int name) {
    if (name == _SC_NPROCESSORS_CONF || name == _SC_NPROCESSORS_ONLN) {
        return processors_told;
    }
    return __real_sysconf(name);
}
// NOLINTEND(bugprone-reserved-identifier,cert-dcl37-c,cert-dcl51-cpp,readability-identifier-naming)
