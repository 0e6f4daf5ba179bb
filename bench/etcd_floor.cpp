// The floor of flockgate-etcd: etcd's own cost of one episode's requests,
// issued by one lean client process over one connection per member, with
// the command's own protocol functions (etcd/protocol.h). Part of the
// benchmark only; never installed.
//
//   bench_etcd_floor [--endpoints URL,...] N
//
// One episode of N: N lease grants, N arrival transactions, one watch on the
// arrivals (started after the first N - 1 arrived, as a waiter's is), the
// release transaction, and the N deletion events the watch delivers. Prints
//   EPISODE-MS RELEASE-MS CPU-MICROSECONDS-PER-PARTICIPANT
// EPISODE-MS: from the first grant until the last deletion event;
// RELEASE-MS: from the last arrival's transaction until the last deletion
// event; the CPU is this process's, over the episode, divided by N. The
// client's start-up (connections included) is left out of all three.
// Then TWO-COMMITS-MS: two writes, the second sent when the first has been
// answered (two etcd commits one after the other, what a release cannot do
// with less), the median of five such pairs, printed as a fourth figure.
#include <sys/random.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "cluster.h"
#include "options.h"
#include "protocol.h"

namespace pb = etcdserverpb;

namespace {

double cpu_seconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

[[noreturn]] void fail(const char *what, const CallResult &result) {
    std::fprintf(stderr, "bench_etcd_floor: %s: %s (%s)\n", what,
                 result.status.error_message().c_str(), result.endpoint.c_str());
    std::exit(1);
}

// Two writes one after the other on `key` (a transaction of one put, under
// `lease`, so that the key goes with it), the median of five pairs, in
// milliseconds.
double two_commits_ms(Cluster &cluster, const std::string &key, int64_t lease,
                      Clock::time_point until) {
    pb::TxnRequest request;
    pb::PutRequest *put = request.add_success()->mutable_request_put();
    put->set_key(key);
    put->set_value("x");
    put->set_lease(lease);
    pb::TxnResponse response;
    const Cluster::Attempt write = [&](grpc::ClientContext &context, const Stubs &member) {
        return Answer{member.kv->Txn(&context, request, &response), &response.header()};
    };
    std::vector<double> pairs;
    for (int i = 0; i < 5; ++i) {
        const Clock::time_point began = Clock::now();
        CallResult first = cluster.call(until, write);
        CallResult second = cluster.call(until, write);
        if (!first.ok() || !second.ok()) {
            fail("writing", first.ok() ? second : first);
        }
        pairs.push_back(ms(Clock::now() - began));
    }
    std::sort(pairs.begin(), pairs.end());
    return pairs[pairs.size() / 2];
}

} // namespace

int main(int argc, char **argv) {
    Options options;
    // The command's own parsing, so the endpoints and the environment are
    // read as the command reads them; the timeout argument is not used.
    std::vector<char *> args(argv, argv + argc);
    std::string unused = "60";
    args.push_back(unused.data());
    if (parse_options(static_cast<int>(args.size()), args.data(), options) != Parsed::run ||
        options.positional.size() != 2) {
        std::fprintf(stderr, "usage: bench_etcd_floor [--endpoints URL,...] N\n");
        return 2;
    }
    const auto n = static_cast<int>(std::strtol(options.positional[0], nullptr, 10));
    if (n < 2) {
        std::fprintf(stderr, "bench_etcd_floor: N must be at least 2\n");
        return 2;
    }
    // Leases long enough for a slow episode: the floor keeps none alive.
    options.lease_ttl = 120;
    Cluster cluster(options.connection);
    const Clock::time_point until = Clock::now() + std::chrono::seconds(60);

    uint64_t bits = 0;
    while (getrandom(&bits, sizeof bits, 0) != static_cast<ssize_t>(sizeof bits)) {
    }
    const std::string prefix = "/flockgate/floor-" + id_of(static_cast<int64_t>(bits >> 16)) + "/";
    std::vector<Barrier> parties;
    parties.reserve(static_cast<size_t>(n));
    const int64_t base = static_cast<int64_t>(bits >> 24) << 16;
    for (int i = 0; i < n; ++i) {
        int64_t lease = base + 1 + i;
        parties.push_back(Barrier{cluster, prefix, n, lease, id_of(lease), options.lease_ttl});
    }
    // Connected before the clock starts: the floor is etcd's cost, not a
    // client's start-up.
    auto look = [&](grpc::ClientContext &context, const Stubs &member) {
        pb::RangeRequest request;
        request.set_key(prefix);
        request.set_count_only(true);
        pb::RangeResponse response;
        return Answer{member.kv->Range(&context, request, &response)};
    };
    if (!cluster.call(until, look).ok()) {
        std::fprintf(stderr, "bench_etcd_floor: no member answers\n");
        return 1;
    }

    const double cpu_before = cpu_seconds();
    const Clock::time_point began = Clock::now();
    for (Barrier &b : parties) {
        CallResult result = grant_lease(b, until);
        if (!result.ok()) {
            fail("granting a lease", result);
        }
    }
    int64_t revision = 0;
    for (int i = 0; i < n - 1; ++i) {
        Arrival arrival;
        CallResult result = arrive(parties[static_cast<size_t>(i)], until, arrival);
        if (!result.ok() || arrival.kind != Arrival::arrived) {
            fail("arriving", result);
        }
        revision = arrival.revision;
    }

    // One watch for all the waiters' arrivals: their deletions are what
    // every waiter waits for.
    grpc::ClientContext context;
    Cluster::StreamSite site = cluster.open_stream(context, until);
    auto stream = site.stubs->watch->Watch(&context);
    pb::WatchRequest create;
    pb::WatchCreateRequest *watch = create.mutable_create_request();
    watch->set_key(parties[0].arrivals());
    watch->set_range_end(prefix_end(parties[0].arrivals()));
    watch->set_start_revision(revision + 1);
    pb::WatchResponse response;
    if (!stream->Write(create) || !stream->Read(&response) || !response.created()) {
        std::fprintf(stderr, "bench_etcd_floor: the watch was not created\n");
        return 1;
    }

    const Clock::time_point last_came = Clock::now();
    Arrival arrival;
    CallResult result = arrive(parties.back(), until, arrival);
    if (!result.ok() || arrival.kind != Arrival::arrived) {
        fail("arriving last", result);
    }
    bool self_released = false;
    result = release_while_complete(parties.back(), arrival, until, self_released);
    if (!result.ok()) {
        fail("releasing", result);
    }
    if (!self_released) {
        std::fprintf(stderr, "bench_etcd_floor: the release left out the last arrival\n");
        return 1;
    }
    int deletions = 0;
    while (deletions < n && stream->Read(&response)) {
        deletions += static_cast<int>(std::count_if(
            response.events().begin(), response.events().end(),
            [](const pb::Event &event) { return event.type() == pb::Event::DELETE; }));
    }
    const Clock::time_point ended = Clock::now();
    const double cpu = cpu_seconds() - cpu_before;
    if (deletions < n) {
        std::fprintf(stderr, "bench_etcd_floor: %d of %d deletions seen\n", deletions, n);
        return 1;
    }
    context.TryCancel();
    stream->Finish();
    const double commits = two_commits_ms(cluster, prefix + "commit", parties[0].lease, until);

    // Every key of the episode goes with the leases.
    for (Barrier &b : parties) {
        revoke_lease(b, until);
    }
    std::printf("%.4f %.4f %.3f %.4f\n", ms(ended - began), ms(ended - last_came), cpu * 1e6 / n,
                commits);
    return 0;
}
