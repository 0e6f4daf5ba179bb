// Connections to the etcd members, with failover over the endpoint list.
#ifndef FLOCKGATE_ETCD_CLUSTER_H
#define FLOCKGATE_ETCD_CLUSTER_H

#include <grpcpp/grpcpp.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "etcd_api.grpc.pb.h"
#include "options.h"

// Deadlines are on this machine's monotonic clock, so a step of the wall
// clock, here or on a member, moves none of them.
using Clock = std::chrono::steady_clock;

// A gRPC deadline on the same monotonic clock.
gpr_timespec grpc_deadline(Clock::time_point when);

// How a call ended, for the caller and for the line on standard error.
struct CallResult {
    grpc::Status status;
    std::string endpoint; // the member that answered last, or was tried last
    bool ok() const { return status.ok(); }
};

class Cluster {
  public:
    explicit Cluster(const Options &options);

    // Runs call(context, stub set) on the current member until it succeeds,
    // fails for good, or `until` passes; a transport failure moves on to
    // the next member. Every call the barrier makes is safe to repeat.
    CallResult call(Clock::time_point until,
                    const std::function<grpc::Status(grpc::ClientContext &)> &attempt);

    etcdserverpb::KV::Stub &kv() { return *member().kv; }
    etcdserverpb::Lease::Stub &lease() { return *member().lease; }
    etcdserverpb::Watch::Stub &watch() { return *member().watch; }

    // For streams that last as long as the participant waits: opened on the
    // member in use now, with no deadline of their own and a leader
    // required, and left once a call or a renewal has failed on that member
    // since (a stream to a member cut off by the network may never end).
    struct StreamSite {
        size_t member = 0;
        unsigned failures_at_open = 0;
    };
    StreamSite open_stream(grpc::ClientContext &context);
    bool left_behind(const StreamSite &site) const {
        return failures(site.member) != site.failures_at_open;
    }
    const std::string &url(size_t index) const { return members_[index].url; }
    etcdserverpb::Watch::Stub &watch_of(size_t index) { return *members_[index].watch; }
    etcdserverpb::Lease::Stub &lease_of(size_t index) { return *members_[index].lease; }
    // The context set-up of every call: deadline, leader, auth token.
    void prepare(grpc::ClientContext &context, Clock::time_point until, bool need_leader);

    // While *flag is set, call() gives up between attempts (CANCELLED), so a
    // signal is not held up by a cluster that does not answer; nullptr
    // lets every call run its course again.
    void give_up_when(const std::atomic<int> *flag) { give_up_flag_ = flag; }
    void failed(size_t index);

  private:
    struct Member {
        std::string url;
        std::shared_ptr<grpc::Channel> channel;
        std::unique_ptr<etcdserverpb::KV::Stub> kv;
        std::unique_ptr<etcdserverpb::Lease::Stub> lease;
        std::unique_ptr<etcdserverpb::Watch::Stub> watch;
        std::unique_ptr<etcdserverpb::Auth::Stub> auth;
        std::unique_ptr<std::atomic<unsigned>> failures;
    };
    Member &member() { return members_[current_.load()]; }
    unsigned failures(size_t index) const { return members_[index].failures->load(); }
    grpc::Status authenticate(Clock::time_point until);

    std::vector<Member> members_;
    std::atomic<size_t> current_{0};
    const std::atomic<int> *give_up_flag_ = nullptr;
    std::string user_, password_;
    std::mutex token_lock_;
    std::string token_;
};

// Whether a failed call may succeed on another member or a moment later.
bool is_transient(const grpc::Status &status);

// One line on standard error with the member, etcd's code and message.
void report_cause(const char *what, const CallResult &result);

// Leaves the causes to report_cause: gRPC's own log tells a failure in its
// terms (a missing client certificate as "Corruption detected", say), in
// lines of its own format. GRPC_VERBOSITY or GRPC_TRACE in the environment
// keeps that log, for debugging.
void quiet_grpc_log();

#endif
