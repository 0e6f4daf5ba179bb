// The barrier's live arrivals, for people: --list, and the line a
// participant that timed out writes on standard error. Reads only.
#ifndef FLOCKGATE_ETCD_LISTING_H
#define FLOCKGATE_ETCD_LISTING_H

#include <cstdint>
#include <string>
#include <vector>

#include "cluster.h"
#include "options.h"

struct Listed {
    std::string id;       // the participant's lease, 16 hex digits
    std::string count;    // the count it gives, as written
    int64_t revision = 0; // of the arrival
    // From label/ID; an arrival without one (a release before labels)
    // has labelled false.
    bool labelled = false;
    std::string label;
    int64_t arrived_unix_ms = 0;
};

// The live arrivals of the barrier under prefix (/flockgate/NAME/), in the
// order they arrived, read at one revision: `revision`, or the latest
// where it is 0.
CallResult read_arrivals(Cluster &cluster, const std::string &prefix, Clock::time_point until,
                         std::vector<Listed> &arrivals, int64_t revision = 0);

// --list gives the cluster this long to answer.
constexpr std::chrono::seconds list_budget{10};

// --list: one line per live arrival on standard output (label, count,
// seconds waited, tab-separated); false, with the cause on standard error,
// where the read failed.
bool list_arrivals(Cluster &cluster, const Options &options);

// After a time-out: one line on standard error naming the arrivals, other
// than own_id's, still waiting at `revision` (the one before its
// withdrawal: a withdrawal that came after it, an instant later, does not
// hide an arrival that waited with it), and how many of n were missing.
// Nothing where the read fails by `until`.
void report_company(Cluster &cluster, const std::string &prefix, const std::string &own_id,
                    int32_t n, int64_t revision, Clock::time_point until);

#endif
