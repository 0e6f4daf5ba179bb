/*
 * Reads a barrier's live arrivals from etcd and writes them out for people, either as a table on
 * standard output or as one line on standard error after a time-out. Both reports go through
 * read_arrivals, which takes the arrivals and their labels in one transaction, joins them by lease
 * ID and sorts them by age. Counts and labels were written by other participants, so they reach
 * the output only through shown_count and shown_label.
 */
#include "listing.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>

#include "etcd_answers.h"
#include "label.h"
#include "protocol.h"

namespace pb = etcdserverpb;

namespace {

// A time-out's line names this many arrivals at most, so that it stays one
// line where hundreds wait.
constexpr size_t labels_named = 10;

// The transaction carries no compare, so etcd runs its success branch, and the replies come back
// in the order the ranges were added.
void add_prefix_range(pb::TxnRequest &look, const std::string &prefix, int64_t revision) {
    pb::RangeRequest *range = look.add_success()->mutable_request_range();
    range->set_key(prefix);
    range->set_range_end(prefix_end(prefix));
    range->set_revision(revision);
}

// Wall-clock time, because it is set against a time another machine wrote; a steady clock means
// nothing outside its own machine.
int64_t unix_ms_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// What others wrote, shown only when it is a plain count.
std::string shown_count(const std::string &count) {
    // Eleven characters leave room for -2147483648. An empty count, or one with a tab or newline
    // that would break the table, becomes "?".
    bool plain = !count.empty() && count.size() <= 11 &&
                 count.find_first_not_of("-0123456789") == std::string::npos;
    return plain ? count : "?";
}

std::string shown_label(const Listed &arrival) {
    return arrival.labelled ? printable(arrival.label) : "?";
}

} // namespace

CallResult read_arrivals(Cluster &cluster, const std::string &prefix, Clock::time_point until,
                         std::vector<Listed> &arrivals, int64_t revision) {
    // Both ranges in one read-only transaction: one revision, and read
    // permission on the prefix is all it takes.
    pb::TxnRequest look;
    // These indices follow the order of the two add_prefix_range calls below; swap one and the
    // other must change too.
    constexpr int arrived_reply = 0;
    constexpr int labels_reply = 1;
    const std::string arrived = prefix + "arrived/";
    const std::string labels = prefix + "label/";
    add_prefix_range(look, arrived, revision);
    add_prefix_range(look, labels, revision);
    pb::TxnResponse seen;
    CallResult result = cluster.call(until, [&](grpc::ClientContext &context, const Stubs &member) {
        return Answer{member.kv->Txn(&context, look, &seen), &seen.header()};
    });
    // Cleared before the result is looked at, so a failed read leaves an empty list rather than
    // the caller's old entries.
    arrivals.clear();
    if (!result.ok()) {
        return result;
    }
    // Keyed by what follows "label/" in the key, the lease ID. The pointers lead into `seen`,
    // which must outlive the map.
    std::map<std::string, const pb::KeyValue *> label_of;
    for (const pb::KeyValue &kv : seen.responses(labels_reply).response_range().kvs()) {
        label_of[kv.key().substr(labels.size())] = &kv;
    }
    for (const pb::KeyValue &kv : seen.responses(arrived_reply).response_range().kvs()) {
        Listed arrival;
        arrival.id = kv.key().substr(arrived.size());
        arrival.count = kv.value();
        // The create revision stays put if the key is written again, so it gives the order of
        // arrival.
        arrival.revision = kv.create_revision();
        auto found = label_of.find(arrival.id);
        // A label of the same lease, written with this arrival or before it
        // (a participant arrives once).
        if (found != label_of.end()) {
            arrival.labelled =
                read_label_record(found->second->value(), arrival.arrived_unix_ms, arrival.label);
        }
        arrivals.push_back(arrival);
    }
    std::stable_sort(arrivals.begin(), arrivals.end(),
                     [](const Listed &a, const Listed &b) { return a.revision < b.revision; });
    return result;
}

bool list_arrivals(Cluster &cluster, const Options &options) {
    std::vector<Listed> arrivals;
    CallResult result = read_arrivals(cluster, "/flockgate/" + options.name + "/",
                                      Clock::now() + list_budget, arrivals);
    if (!result.ok()) {
        report_cause("listing the arrivals", result);
        return false;
    }
    // Waited: this machine's clock against the participant's at its
    // arrival; a clock behind shows as 0.
    int64_t now = unix_ms_now();
    for (const Listed &arrival : arrivals) {
        std::string waited = "?";
        if (arrival.labelled) {
            // Whole seconds, rounded down: 2999 ms shows as 2.
            waited = std::to_string(std::max<int64_t>(now - arrival.arrived_unix_ms, 0) / 1000);
        }
        std::printf("%s\t%s\t%s\n", shown_label(arrival).c_str(),
                    shown_count(arrival.count).c_str(), waited.c_str());
    }
    // An empty barrier prints nothing and still succeeds. Where stdout writes through take() in
    // output.cpp, a failed write does not show here; main asks lines_lost() for it.
    return std::fflush(stdout) == 0;
}

void report_company(Cluster &cluster, const std::string &prefix, const std::string &own_id,
                    int32_t n, int64_t revision, Clock::time_point until) {
    std::vector<Listed> arrivals;
    CallResult read = read_arrivals(cluster, prefix, until, arrivals, revision);
    if (history_compacted(read.status)) {
        // The second try reads the latest revision under the same deadline, so arrivals withdrawn
        // since `revision` are not named.
        read = read_arrivals(cluster, prefix, until, arrivals); // now, then
    }
    if (!read.ok()) {
        return;
    }
    std::string names;
    size_t others = 0;
    for (const Listed &arrival : arrivals) {
        if (arrival.id == own_id) {
            continue;
        }
        ++others;
        if (others <= labels_named) {
            names += (others > 1 ? ", " : "") + shown_label(arrival);
        }
    }
    if (others > labels_named) {
        names += ", and " + std::to_string(others - labels_named) + " more";
    }
    // With n = 5 and 2 others, 5 - 1 - 2 = 2 are missing. The sum is done in signed long, since in
    // size_t more others than n - 1 would wrap round instead of giving 0.
    long missing = std::max(0L, static_cast<long>(n) - 1 - static_cast<long>(others));
    if (others == 0) {
        std::fprintf(stderr, "flockgate-etcd: timed out alone; %ld of %d missing\n", missing, n);
    } else {
        std::fprintf(stderr, "flockgate-etcd: timed out waiting with %s; %ld of %d missing\n",
                     names.c_str(), missing, n);
    }
}
