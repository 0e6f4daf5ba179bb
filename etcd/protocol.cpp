#include "protocol.h"

#include <algorithm>
#include <cstdio>
#include <vector>

#include "etcd_answers.h"

namespace pb = etcdserverpb;

namespace {

using Ops = google::protobuf::RepeatedPtrField<pb::RequestOp>;

void add_put(Ops *ops, const std::string &key, const std::string &value, int64_t lease) {
    pb::PutRequest *put = ops->Add()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    put->set_lease(lease);
}

pb::RangeRequest *add_range(Ops *ops, const std::string &key, const std::string &end = "") {
    pb::RangeRequest *range = ops->Add()->mutable_request_range();
    range->set_key(key);
    range->set_range_end(end);
    return range;
}

void add_delete(Ops *ops, const std::string &key, const std::string &end = "") {
    pb::DeleteRangeRequest *remove = ops->Add()->mutable_request_delete_range();
    remove->set_key(key);
    remove->set_range_end(end);
}

// Who arrived, for people. Written at the top of the arrival's transaction,
// where every etcd checks the right to write: some (3.4.23) check none
// inside a nested transaction, which would let a user who may only read the
// barrier arrive.
void add_label(Ops *ops, const Barrier &b) {
    if (!b.label.empty()) {
        add_put(ops, b.label_key(), b.label, b.lease);
    }
}

// The writes of an arrival, and the count of live arrivals right after it,
// whose reply is the one at arrival_count.
constexpr int arrival_count = 4;
void add_arrival(Ops *ops, const Barrier &b) {
    add_put(ops, b.arrived_key(), std::to_string(b.n), b.lease);
    add_put(ops, b.joined_key(), "", b.lease);
    add_put(ops, b.waiting_key(), protocol_version, b.lease);
    add_put(ops, b.gate_key(), b.id, b.lease);
    add_range(ops, b.arrivals(), prefix_end(b.arrivals()))->set_count_only(true);
}

pb::Compare *add_compare(pb::TxnRequest &txn, pb::Compare::CompareTarget target,
                         const std::string &key, const std::string &end = "") {
    pb::Compare *compare = txn.add_compare();
    compare->set_target(target);
    compare->set_result(pb::Compare::EQUAL);
    compare->set_key(key);
    compare->set_range_end(end);
    return compare;
}

CallResult txn(Cluster &cluster, Clock::time_point until, const pb::TxnRequest &request,
               pb::TxnResponse &response) {
    return cluster.call(until, [&](grpc::ClientContext &context, const Stubs &member) {
        return Answer{member.kv->Txn(&context, request, &response), &response.header()};
    });
}

CallResult read_at(Cluster &cluster, Clock::time_point until, pb::RangeRequest &request,
                   int64_t revision, pb::RangeResponse &response) {
    request.set_revision(revision);
    // A revision the watch has delivered is history on that member: no
    // quorum is needed to read it (another member still behind answers
    // "future revision", and the call moves on).
    request.set_serializable(true);
    return cluster.call(until, [&](grpc::ClientContext &context, const Stubs &member) {
        return Answer{member.kv->Range(&context, request, &response), &response.header()};
    });
}

CallResult range_at(Cluster &cluster, Clock::time_point until, const std::string &key,
                    int64_t revision, pb::RangeResponse &response) {
    pb::RangeRequest request;
    request.set_key(key);
    return read_at(cluster, until, request, revision, response);
}

// One call of the Lease service.
template <class Request, class Response>
CallResult lease_call(Barrier &b, Clock::time_point until,
                      grpc::Status (pb::Lease::Stub::*method)(grpc::ClientContext *,
                                                              const Request &, Response *),
                      const Request &request, Response &response) {
    return b.cluster.call(until, [&](grpc::ClientContext &context, const Stubs &member) {
        return Answer{((*member.lease).*method)(&context, request, &response), &response.header()};
    });
}

CallResult lease_gone(Barrier &b, Clock::time_point until, bool &gone) {
    pb::LeaseTimeToLiveRequest request;
    request.set_id(b.lease);
    pb::LeaseTimeToLiveResponse lease;
    CallResult result = lease_call(b, until, &pb::Lease::Stub::LeaseTimeToLive, request, lease);
    gone = lease.ttl() < 0;
    return result;
}

} // namespace

std::string id_of(int64_t lease) {
    char text[17];
    std::snprintf(text, sizeof text, "%016llx", static_cast<unsigned long long>(lease));
    return text;
}

std::string prefix_end(const std::string &prefix) {
    std::string end = prefix;
    end.back() = static_cast<char>(end.back() + 1); // every prefix here ends in '/'
    return end;
}

CallResult grant_lease(Barrier &b, Clock::time_point until) {
    pb::LeaseGrantRequest request;
    request.set_ttl(b.ttl);
    request.set_id(b.lease);
    pb::LeaseGrantResponse response;
    int attempts = 0;
    CallResult result = b.cluster.call(until, [&](grpc::ClientContext &context,
                                                  const Stubs &member) {
        ++attempts;
        return Answer{member.lease->LeaseGrant(&context, request, &response), &response.header()};
    });
    // Our own grant, taken by a member whose answer was lost: settled by
    // asking for the lease by its ID (no other participant picks the same
    // 63 random bits).
    if (!result.ok() && attempts > 1 && lease_exists(result.status)) {
        result.status = grpc::Status::OK;
    } else if (result.ok() && response.ttl() > 0) {
        b.ttl = response.ttl(); // etcd raises a TTL below its minimum
    }
    return result;
}

CallResult revoke_lease(Barrier &b, Clock::time_point until) {
    pb::LeaseRevokeRequest request;
    request.set_id(b.lease);
    pb::LeaseRevokeResponse response;
    CallResult result = lease_call(b, until, &pb::Lease::Stub::LeaseRevoke, request, response);
    if (result.status.error_code() == grpc::StatusCode::NOT_FOUND) {
        result.status = grpc::Status::OK; // already gone: expired, or revoked before
    }
    return result;
}

namespace {

// The arrival, unless others wait with another count:
//   if every waiting arrival gives the same count, or none waits: arrive
//   and count; else: one of them, for the line. Its reply is one txn.
void add_counted_arrival(Ops *ops, const Barrier &b) {
    pb::TxnRequest *same_count = ops->Add()->mutable_request_txn();
    add_compare(*same_count, pb::Compare::VALUE, b.arrivals(), prefix_end(b.arrivals()))
        ->set_value(std::to_string(b.n));
    add_arrival(same_count->mutable_success(), b);

    // A value compare over an empty range fails, so "nobody waits" is a
    // compare of its own.
    pb::TxnRequest *nobody = same_count->add_failure()->mutable_request_txn();
    add_compare(*nobody, pb::Compare::CREATE, b.arrivals(), prefix_end(b.arrivals()))
        ->set_create_revision(0);
    add_arrival(nobody->mutable_success(), b);
    add_range(nobody->mutable_failure(), b.arrivals(), prefix_end(b.arrivals()))->set_limit(1);
}

} // namespace

// One transaction, safe to repeat after a failover:
//   if joined/ID exists: this participant has arrived already; read it back,
//     and whether arrived/ID is still there (gone: a release took it).
//   else if every waiting/ key names this protocol, or none is there:
//     the counted arrival (above).
//   else: read the waiting/ keys, for the one that names another.
// 1.1.0's participants write no waiting/ key: they are met.
CallResult arrive(Barrier &b, Clock::time_point until, Arrival &arrival) {
    pb::TxnRequest request;
    add_compare(request, pb::Compare::CREATE, b.joined_key())->set_create_revision(0);
    // Arrived already: the replies at these positions.
    constexpr int again_joined = 0;
    constexpr int again_count = 1;
    constexpr int again_arrived = 2;
    add_range(request.mutable_failure(), b.joined_key());
    add_range(request.mutable_failure(), b.arrivals(), prefix_end(b.arrivals()))
        ->set_count_only(true);
    add_range(request.mutable_failure(), b.arrived_key())->set_keys_only(true);

    // The one reply of each txn on the way down, but for the last failure.
    constexpr int inner = 0;
    pb::TxnRequest *ours = request.add_success()->mutable_request_txn();
    add_compare(*ours, pb::Compare::VALUE, b.waitings(), prefix_end(b.waitings()))
        ->set_value(protocol_version);
    add_counted_arrival(ours->mutable_success(), b);
    pb::TxnRequest *none = ours->add_failure()->mutable_request_txn();
    add_compare(*none, pb::Compare::CREATE, b.waitings(), prefix_end(b.waitings()))
        ->set_create_revision(0);
    add_counted_arrival(none->mutable_success(), b);
    add_range(none->mutable_failure(), b.waitings(), prefix_end(b.waitings()));
    // After the nested one, which keeps its reply at `inner`.
    add_label(request.mutable_success(), b);

    pb::TxnResponse response;
    CallResult result = txn(b.cluster, until, request, response);
    if (!result.ok()) {
        return result;
    }
    if (!response.succeeded()) {
        const pb::RangeResponse &joined = response.responses(again_joined).response_range();
        arrival.kind = Arrival::arrived;
        arrival.revision = joined.kvs_size() > 0 ? joined.kvs(0).create_revision() : 0;
        // The first attempt's answer was lost on its way: the arrival took
        // effect, and may have been released since (only a release takes
        // arrived/ID and leaves joined/ID).
        arrival.released = response.responses(again_arrived).response_range().kvs_size() == 0;
        // The line gives the count the arrival itself made, the count at its
        // own revision: the count now may already be another episode's, and
        // where the release took the arrival, its episode had them all.
        int64_t now = response.responses(again_count).response_range().count();
        arrival.count = count_at(b, until, arrival.revision, arrival.released ? b.n : now);
        return result;
    }
    const pb::TxnResponse *done = &response.responses(inner).response_txn();
    if (!done->succeeded()) {
        done = &done->responses(inner).response_txn();
        if (!done->succeeded()) {
            arrival.kind = Arrival::other_protocol;
            const auto &waiting = done->responses(inner).response_range().kvs();
            auto other = std::find_if(waiting.begin(), waiting.end(), [](const auto &kv) {
                return kv.value() != protocol_version;
            });
            if (other != waiting.end()) {
                arrival.their_protocol = other->value();
            }
            return result;
        }
    }
    done = &done->responses(inner).response_txn();
    if (!done->succeeded()) {
        done = &done->responses(inner).response_txn();
    }
    if (!done->succeeded()) {
        const pb::RangeResponse &waiting = done->responses(inner).response_range();
        arrival.kind = Arrival::mismatch;
        arrival.their_count = waiting.kvs_size() > 0 ? waiting.kvs(0).value() : "";
        return result;
    }
    arrival.kind = Arrival::arrived;
    arrival.revision = response.header().revision();
    arrival.count = done->responses(arrival_count).response_range().count();
    return result;
}

int64_t count_at(Barrier &b, Clock::time_point until, int64_t revision, int64_t otherwise) {
    pb::RangeRequest count;
    count.set_key(b.arrivals());
    count.set_range_end(prefix_end(b.arrivals()));
    count.set_count_only(true);
    pb::RangeResponse then;
    if (revision > 0 && read_at(b.cluster, until, count, revision, then).ok()) {
        return then.count();
    }
    return otherwise;
}

int64_t place_in_episode(int64_t count, int32_t n) {
    return count < 1 ? count : (count - 1) % n + 1;
}

namespace {

// etcd's own limit of operations in one transaction, unless a cluster sets
// another (--max-txn-ops).
constexpr int max_txn_ops = 128;

// IDs next to each other in key order, from `first` to `last`: the
// arrivals that a release takes are such runs. None: every arrival.
struct Run {
    std::string first, last;
};

void add_deletes(Ops *ops, const std::string &prefix, const std::vector<Run> &runs) {
    if (runs.empty()) {
        add_delete(ops, prefix, prefix_end(prefix));
    }
    for (const Run &run : runs) {
        add_delete(ops, prefix + run.first, prefix + run.last + std::string(1, '\0'));
    }
}

// The release: the arrivals of `runs` and their waiting/ keys (which sort
// the same way) go, in one transaction, if the gate has not moved since
// gate_revision.
CallResult release(Barrier &b, int64_t gate_revision, const std::vector<Run> &runs,
                   Clock::time_point until, bool &succeeded) {
    pb::TxnRequest request;
    add_compare(request, pb::Compare::MOD, b.gate_key())->set_mod_revision(gate_revision);
    add_deletes(request.mutable_success(), b.arrivals(), runs);
    add_deletes(request.mutable_success(), b.waitings(), runs);
    add_put(request.mutable_success(), b.released_key(), b.id, b.lease);
    add_put(request.mutable_success(), b.gate_key(), b.id, b.lease);
    pb::TxnResponse response;
    CallResult result = txn(b.cluster, until, request, response);
    succeeded = result.ok() && response.succeeded();
    return result;
}

// Of the arrivals (in key order), the first n by create revision, as runs
// of keys; `mine` tells whether the participant's own is among them. Where
// they lie in more runs than a transaction holds (which takes an episode of
// 64 or more and as many beyond it at once), the first n by key instead.
std::vector<Run> first_arrivals(const Barrier &b, const pb::RangeResponse &waiting, bool &mine) {
    std::vector<int64_t> created(static_cast<size_t>(waiting.kvs_size()));
    std::transform(waiting.kvs().begin(), waiting.kvs().end(), created.begin(),
                   [](const auto &kv) { return kv.create_revision(); });
    // Each arrival is a transaction of its own: no two share a revision.
    std::vector<int64_t> order = created;
    auto nth = order.begin() + (b.n - 1);
    std::nth_element(order.begin(), nth, order.end());
    int64_t last_taken = *nth;
    size_t id_at = b.arrivals().size();
    std::vector<Run> runs;
    bool in_run = false;
    mine = false;
    for (int i = 0; i < waiting.kvs_size(); ++i) {
        bool taken = created[static_cast<size_t>(i)] <= last_taken;
        std::string id = waiting.kvs(i).key().substr(id_at);
        if (taken && in_run) {
            runs.back().last = id;
        } else if (taken) {
            runs.push_back(Run{id, id});
        }
        in_run = taken;
        mine = mine || (taken && waiting.kvs(i).key() == b.arrived_key());
    }
    if (2 * static_cast<int>(runs.size()) + 2 <= max_txn_ops) {
        return runs;
    }
    mine = false;
    for (int i = 0; i < b.n; ++i) {
        mine = mine || waiting.kvs(i).key() == b.arrived_key();
    }
    return {Run{waiting.kvs(0).key().substr(id_at), waiting.kvs(b.n - 1).key().substr(id_at)}};
}

} // namespace

CallResult release_while_complete(Barrier &b, const Arrival &arrival, Clock::time_point until,
                                  bool &self_released) {
    if (arrival.count == b.n) {
        // Exactly n at the arrival's own revision, which wrote the gate: that
        // is the count a look would make, so the release goes at once. Once
        // it succeeds no arrival is left to count.
        bool succeeded = false;
        CallResult result = release(b, arrival.revision, {}, until, succeeded);
        if (!result.ok() || succeeded) {
            self_released = succeeded;
            return result;
        }
        // The gate moved: count again.
    }
    for (;;) {
        // Count, and see the gate, at one revision: every arrival, for the
        // order in which they came.
        pb::TxnRequest look;
        constexpr int gate_reply = 0;
        constexpr int arrivals_reply = 1;
        add_range(look.mutable_success(), b.gate_key());
        add_range(look.mutable_success(), b.arrivals(), prefix_end(b.arrivals()))
            ->set_keys_only(true);
        pb::TxnResponse seen;
        CallResult result = txn(b.cluster, until, look, seen);
        if (!result.ok()) {
            return result;
        }
        const pb::RangeResponse &gate = seen.responses(gate_reply).response_range();
        const pb::RangeResponse &waiting = seen.responses(arrivals_reply).response_range();
        if (waiting.kvs_size() < b.n) {
            return result;
        }
        // With exactly n waiting, all of them.
        bool all = waiting.kvs_size() == b.n;
        bool mine = false;
        std::vector<Run> runs;
        if (all) {
            for (const auto &kv : waiting.kvs()) {
                mine = mine || kv.key() == b.arrived_key();
            }
        } else {
            runs = first_arrivals(b, waiting, mine);
        }

        bool succeeded = false;
        result = release(b, gate.kvs_size() > 0 ? gate.kvs(0).mod_revision() : 0, runs, until,
                         succeeded);
        if (!result.ok()) {
            return result;
        }
        self_released = self_released || (succeeded && mine);
        if (succeeded && all) {
            return result;
        }
        // A release that lost to another (the gate moved), or that left
        // more than n waiting, counts again.
    }
}

CallResult withdraw(Barrier &b, int64_t arrival_revision, Clock::time_point until,
                    Withdrawal &outcome, int64_t &revision) {
    pb::TxnRequest request;
    add_compare(request, pb::Compare::CREATE, b.arrived_key())
        ->set_create_revision(arrival_revision);
    // joined/ID goes too, and waiting/ID stays: the two together tell a
    // withdrawal from a release without history.
    add_delete(request.mutable_success(), b.arrived_key());
    add_delete(request.mutable_success(), b.joined_key());
    add_put(request.mutable_success(), b.gate_key(), b.id, b.lease);
    pb::TxnResponse response;
    CallResult result = txn(b.cluster, until, request, response);
    outcome = response.succeeded() ? Withdrawal::withdrawn : Withdrawal::gone;
    revision = response.header().revision();
    return result;
}

CallResult why_deleted(Barrier &b, int64_t arrival_revision, int64_t revision,
                       Clock::time_point until, Standing &standing) {
    pb::RangeResponse released;
    CallResult result = range_at(b.cluster, until, b.released_key(), revision, released);
    if (history_compacted(result.status)) {
        int64_t now = 0;
        return standing_now(b, arrival_revision, until, standing, now);
    }
    if (!result.ok()) {
        return result;
    }
    if (released.kvs_size() > 0 && released.kvs(0).mod_revision() == revision) {
        standing = Standing::released;
        return result;
    }
    pb::RangeResponse gate;
    result = range_at(b.cluster, until, b.gate_key(), revision, gate);
    if (history_compacted(result.status)) {
        int64_t now = 0;
        return standing_now(b, arrival_revision, until, standing, now);
    }
    if (!result.ok()) {
        return result;
    }
    if (gate.kvs_size() > 0 && gate.kvs(0).mod_revision() == revision &&
        gate.kvs(0).value() == b.id) {
        standing = Standing::withdrawn;
        return result;
    }
    bool gone = false;
    result = lease_gone(b, until, gone);
    standing = gone ? Standing::expired : Standing::removed;
    return result;
}

CallResult standing_now(Barrier &b, int64_t arrival_revision, Clock::time_point until,
                        Standing &standing, int64_t &now_revision) {
    pb::TxnRequest look;
    constexpr int arrived_reply = 0;
    constexpr int joined_reply = 1;
    add_range(look.mutable_success(), b.arrived_key());
    add_range(look.mutable_success(), b.joined_key());
    pb::TxnResponse seen;
    CallResult result = txn(b.cluster, until, look, seen);
    if (!result.ok()) {
        return result;
    }
    now_revision = seen.header().revision();
    const pb::RangeResponse &arrived = seen.responses(arrived_reply).response_range();
    if (arrived.kvs_size() > 0 && arrived.kvs(0).create_revision() == arrival_revision) {
        standing = Standing::waiting;
        return result;
    }
    bool gone = false;
    result = lease_gone(b, until, gone);
    if (!result.ok() || gone) {
        standing = Standing::expired;
        return result;
    }
    if (seen.responses(joined_reply).response_range().kvs_size() == 0) {
        // Only this participant's withdrawal removes it (or a removal of
        // every key of the barrier, which the caller tells apart).
        standing = Standing::withdrawn;
    } else {
        // A release took the arrival alone: one of this protocol took
        // waiting/ID with it, one of 1.1.0 (which knows no waiting/ keys,
        // and whose releaser revokes its lease, released and gate with it,
        // as it exits) left it.
        standing = Standing::released;
    }
    return result;
}
