// The lines of flockgate-etcd's own: the usage and the failures that a
// barrier over the network adds. The lines it shares with flockgate come
// from lines.h. Like those, these texts are a contract for scripts.
#ifndef FLOCKGATE_ETCD_LINES_H
#define FLOCKGATE_ETCD_LINES_H

#include <cstdint>
#include <string>

extern const char line_etcd_usage[];
extern const char line_etcd_unavailable[];
extern const char line_etcd_failed[];
extern const char line_lease_expired[];
extern const char line_arrival_removed[];
extern const char line_interrupted[];
extern const char line_local_limit[];

// "sync_wait: count mismatch: this participant says N, the waiting ones M"
std::string mismatch_line(int32_t n, const std::string &theirs);

#endif
