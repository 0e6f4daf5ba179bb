/*
 * Holds the fixed output lines and builds the one that carries values.
 */
#include "etcd_lines.h"

// The header's extern declarations give these const arrays external linkage; without that include
// they would be local here.
const char line_etcd_usage[] = "Usage: flockgate-etcd [options] <process num> <wait_timeout>";
const char line_etcd_unavailable[] = "sync_wait: etcd unavailable";
const char line_etcd_failed[] = "sync_wait: etcd request failed";
const char line_lease_expired[] = "sync_wait: lease expired";
const char line_arrival_removed[] = "sync_wait: arrival removed";
const char line_interrupted[] = "sync_wait: interrupted";
const char line_local_limit[] = "sync_wait: local limit reached";

std::string mismatch_line(int32_t n, const std::string &theirs) {
    // What others wrote is printed only when it is a plain number.
    bool plain = !theirs.empty() && theirs.size() <= 11 &&
                 theirs.find_first_not_of("-0123456789") == std::string::npos;
    // With n = 4, "5" is printed as it is, while "", "5a" or twelve digits become "another".
    return "sync_wait: count mismatch: this participant says " + std::to_string(n) +
           ", the waiting ones " + (plain ? theirs : std::string("another"));
}
