#include "protocol.h"

#include <cstdio>

namespace pb = etcdserverpb;

namespace {

void add_put(google::protobuf::RepeatedPtrField<pb::RequestOp> *ops, const std::string &key,
             const std::string &value, int64_t lease) {
    pb::PutRequest *put = ops->Add()->mutable_request_put();
    put->set_key(key);
    put->set_value(value);
    put->set_lease(lease);
}

pb::RangeRequest *add_range(google::protobuf::RepeatedPtrField<pb::RequestOp> *ops,
                            const std::string &key, const std::string &end = "") {
    pb::RangeRequest *range = ops->Add()->mutable_request_range();
    range->set_key(key);
    range->set_range_end(end);
    return range;
}

// The writes of an arrival, and the count of live arrivals right after it.
void add_arrival(google::protobuf::RepeatedPtrField<pb::RequestOp> *ops, const Barrier &b) {
    add_put(ops, b.arrived_key(), std::to_string(b.n), b.lease);
    add_put(ops, b.joined_key(), "", b.lease);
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
    return cluster.call(until, [&](grpc::ClientContext &context) {
        return cluster.kv().Txn(&context, request, &response);
    });
}

CallResult read_at(Cluster &cluster, Clock::time_point until, pb::RangeRequest &request,
                   int64_t revision, pb::RangeResponse &response) {
    request.set_revision(revision);
    // A revision the watch has delivered is history on that member: no
    // quorum is needed to read it (another member still behind answers
    // "future revision", and the call moves on).
    request.set_serializable(true);
    return cluster.call(until, [&](grpc::ClientContext &context) {
        return cluster.kv().Range(&context, request, &response);
    });
}

CallResult range_at(Cluster &cluster, Clock::time_point until, const std::string &key,
                    int64_t revision, pb::RangeResponse &response) {
    pb::RangeRequest request;
    request.set_key(key);
    return read_at(cluster, until, request, revision, response);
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
    CallResult result = b.cluster.call(until, [&](grpc::ClientContext &context) {
        ++attempts;
        return b.cluster.lease().LeaseGrant(&context, request, &response);
    });
    // Our own grant, taken by a member whose answer was lost: settled by
    // asking for the lease by its ID (no other participant picks the same
    // 63 random bits).
    if (!result.ok() && attempts > 1 &&
        result.status.error_code() == grpc::StatusCode::FAILED_PRECONDITION &&
        result.status.error_message().find("lease already exists") != std::string::npos) {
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
    CallResult result = b.cluster.call(until, [&](grpc::ClientContext &context) {
        return b.cluster.lease().LeaseRevoke(&context, request, &response);
    });
    if (result.status.error_code() == grpc::StatusCode::NOT_FOUND) {
        result.status = grpc::Status::OK; // already gone: expired, or revoked before
    }
    return result;
}

// One transaction, safe to repeat after a failover:
//   if joined/ID exists: this participant has arrived already; read it back.
//   else if every waiting arrival gives the same count, or none waits:
//     arrive and count.
//   else: report the count the waiting ones give.
CallResult arrive(Barrier &b, Clock::time_point until, Arrival &arrival) {
    pb::TxnRequest request;
    add_compare(request, pb::Compare::CREATE, b.joined_key())->set_create_revision(0);
    add_range(request.mutable_failure(), b.joined_key());
    add_range(request.mutable_failure(), b.arrived_key());
    add_range(request.mutable_failure(), b.arrivals(), prefix_end(b.arrivals()))
        ->set_count_only(true);

    pb::TxnRequest *same_count = request.add_success()->mutable_request_txn();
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

    pb::TxnResponse response;
    CallResult result = txn(b.cluster, until, request, response);
    if (!result.ok()) {
        return result;
    }
    if (!response.succeeded()) {
        const pb::RangeResponse &joined = response.responses(0).response_range();
        arrival.kind = Arrival::arrived;
        arrival.revision = joined.kvs_size() > 0 ? joined.kvs(0).create_revision() : 0;
        arrival.count = response.responses(2).response_range().count();
        arrival.still_waiting = response.responses(1).response_range().kvs_size() > 0;
        // The count now may already be another episode's (0 once released):
        // the line must give the count the arrival itself made, which is the
        // count at its own revision.
        pb::RangeRequest count;
        count.set_key(b.arrivals());
        count.set_range_end(prefix_end(b.arrivals()));
        count.set_count_only(true);
        pb::RangeResponse then;
        if (arrival.revision > 0 && read_at(b.cluster, until, count, arrival.revision, then).ok()) {
            arrival.count = then.count();
        }
        return result;
    }
    const pb::TxnResponse *inner = &response.responses(0).response_txn();
    if (!inner->succeeded()) {
        inner = &inner->responses(0).response_txn();
    }
    if (!inner->succeeded()) {
        const pb::RangeResponse &waiting = inner->responses(0).response_range();
        arrival.kind = Arrival::mismatch;
        arrival.their_count = waiting.kvs_size() > 0 ? waiting.kvs(0).value() : "";
        return result;
    }
    arrival.kind = Arrival::arrived;
    arrival.revision = response.header().revision();
    arrival.count = inner->responses(3).response_range().count();
    arrival.still_waiting = true;
    return result;
}

CallResult release_while_complete(Barrier &b, Clock::time_point until, bool &self_released) {
    for (;;) {
        // Count, and see the gate, at one revision.
        pb::TxnRequest look;
        add_range(look.mutable_success(), b.gate_key());
        pb::RangeRequest *first =
            add_range(look.mutable_success(), b.arrivals(), prefix_end(b.arrivals()));
        first->set_keys_only(true);
        first->set_limit(b.n);
        pb::TxnResponse seen;
        CallResult result = txn(b.cluster, until, look, seen);
        if (!result.ok()) {
            return result;
        }
        const pb::RangeResponse &gate = seen.responses(0).response_range();
        const pb::RangeResponse &waiting = seen.responses(1).response_range();
        if (waiting.count() < b.n) {
            return result;
        }
        // The first n by key; with exactly n waiting, all of them.
        std::string end = waiting.count() == b.n
                              ? prefix_end(b.arrivals())
                              : waiting.kvs(b.n - 1).key() + std::string(1, '\0');
        bool mine = false;
        for (const auto &kv : waiting.kvs()) {
            mine = mine || kv.key() == b.arrived_key();
        }

        pb::TxnRequest release;
        add_compare(release, pb::Compare::MOD, b.gate_key())
            ->set_mod_revision(gate.kvs_size() > 0 ? gate.kvs(0).mod_revision() : 0);
        pb::DeleteRangeRequest *remove = release.add_success()->mutable_request_delete_range();
        remove->set_key(b.arrivals());
        remove->set_range_end(end);
        add_put(release.mutable_success(), b.released_key(), b.id, b.lease);
        add_put(release.mutable_success(), b.gate_key(), b.id, b.lease);
        pb::TxnResponse released;
        result = txn(b.cluster, until, release, released);
        if (!result.ok()) {
            return result;
        }
        // A release that lost to another (the gate moved) counts again.
        self_released = self_released || (released.succeeded() && mine);
    }
}

CallResult withdraw(Barrier &b, int64_t arrival_revision, Clock::time_point until,
                    Withdrawal &outcome) {
    pb::TxnRequest request;
    add_compare(request, pb::Compare::CREATE, b.arrived_key())
        ->set_create_revision(arrival_revision);
    request.add_success()->mutable_request_delete_range()->set_key(b.arrived_key());
    add_put(request.mutable_success(), b.gate_key(), b.id, b.lease);
    pb::TxnResponse response;
    CallResult result = txn(b.cluster, until, request, response);
    outcome = response.succeeded() ? Withdrawal::withdrawn : Withdrawal::gone;
    return result;
}

CallResult why_deleted(Barrier &b, int64_t revision, Clock::time_point until, Loss &loss) {
    pb::RangeResponse released;
    CallResult result = range_at(b.cluster, until, b.released_key(), revision, released);
    if (!result.ok()) {
        return result;
    }
    if (released.kvs_size() > 0 && released.kvs(0).mod_revision() == revision) {
        loss = Loss::released;
        return result;
    }
    pb::RangeResponse gate;
    result = range_at(b.cluster, until, b.gate_key(), revision, gate);
    if (!result.ok()) {
        return result;
    }
    if (gate.kvs_size() > 0 && gate.kvs(0).mod_revision() == revision &&
        gate.kvs(0).value() == b.id) {
        loss = Loss::withdrawn;
        return result;
    }
    pb::LeaseTimeToLiveRequest request;
    request.set_id(b.lease);
    pb::LeaseTimeToLiveResponse lease;
    result = b.cluster.call(until, [&](grpc::ClientContext &context) {
        return b.cluster.lease().LeaseTimeToLive(&context, request, &lease);
    });
    if (result.ok()) {
        loss = lease.ttl() < 0 ? Loss::expired : Loss::removed;
    }
    return result;
}

CallResult remove_barrier(Cluster &cluster, const std::string &prefix, Clock::time_point until) {
    pb::DeleteRangeRequest request;
    request.set_key(prefix);
    request.set_range_end(prefix_end(prefix));
    pb::DeleteRangeResponse response;
    return cluster.call(until, [&](grpc::ClientContext &context) {
        return cluster.kv().DeleteRange(&context, request, &response);
    });
}
