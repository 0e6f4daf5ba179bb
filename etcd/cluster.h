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

#include "connection.h"
#include "etcd_api.grpc.pb.h"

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

// What one attempt of a call got: how it ended and, where it succeeded,
// the answer's header (nullptr where the caller keeps no answer).
struct Answer {
    grpc::Status status;
    const etcdserverpb::ResponseHeader *header = nullptr;
};

// One member's services.
struct Stubs {
    std::unique_ptr<etcdserverpb::KV::Stub> kv;
    std::unique_ptr<etcdserverpb::Lease::Stub> lease;
    std::unique_ptr<etcdserverpb::Watch::Stub> watch;
    std::unique_ptr<etcdserverpb::Auth::Stub> auth;
};

class Cluster {
  public:
    explicit Cluster(const Connection &connection);

    // Runs attempt(context, member) until it succeeds, fails for good, or
    // `until` passes; a transport failure moves on to the next member.
    // Every call the barrier makes is safe to repeat.
    using Attempt = std::function<Answer(grpc::ClientContext &, const Stubs &)>;
    CallResult call(Clock::time_point until, const Attempt &attempt);

    // Whether the member's answer comes from the cluster that answered
    // first. A member of another cluster (an endpoint given by mistake)
    // knows none of the barrier's keys and leases: it is not used again.
    bool of_the_cluster(size_t member, const etcdserverpb::ResponseHeader &header);

    // For streams that last as long as the participant waits: opened on the
    // member in use now, with no deadline of their own, a leader required
    // and a token when etcd's users are on, and left once a call or a
    // renewal has failed on that member since (a stream to a member cut off
    // by the network may never end).
    struct StreamSite {
        size_t member = 0;
        const Stubs *stubs = nullptr;
        unsigned failures_at_open = 0;
        std::string token; // the one the stream was opened with
    };
    // A token it needs is asked for until `until` at the latest.
    StreamSite open_stream(grpc::ClientContext &context, Clock::time_point until);
    bool left_behind(const StreamSite &site) const {
        return failures(site.member) != site.failures_at_open;
    }
    // The stream's member failed it: the next stream goes to the next member.
    void leave(const StreamSite &site) { failed(site.member); }
    // The member refused the stream's token (a restarted member knows none
    // of the tokens it gave out): the next stream or call asks for a new one.
    void token_refused(const StreamSite &site);

    // While give_up() says so, call() gives up between attempts (CANCELLED),
    // so a signal is not held up by a cluster that does not answer; nullptr
    // lets every call run its course again.
    void give_up_when(bool (*give_up)()) { give_up_ = give_up; }

  private:
    struct Member {
        std::string url;
        bool tls = false;
        std::string target;
        std::shared_ptr<grpc::Channel> channel;
        Stubs stubs;
        std::unique_ptr<std::atomic<unsigned>> failures;
        // Set once a look at the member showed that it speaks the other
        // scheme (TLS where http:// was given, or the reverse); read and
        // written by call() alone.
        bool scheme_seen = false;
        std::string wrong_scheme;
        // Set once it answered for another cluster; by any thread.
        std::unique_ptr<std::atomic<bool>> elsewhere;
    };
    unsigned failures(size_t index) const { return members_[index].failures->load(); }
    void failed(size_t index);
    std::string current_token();
    void forget_token(const std::string &refused);
    // Whether the member's connection is up by `by`; a connection that
    // failed (refused, say) is not waited for.
    static bool connected(const Member &member, Clock::time_point by);
    // A login. Where the member's connection is up by `connected_by`, the
    // password check may take until `until` (12 s at most).
    grpc::Status authenticate(const Member &member, Clock::time_point connected_by,
                              Clock::time_point until);
    // One attempt on one member within `budget` (and a login before it,
    // where one is needed), until `until` at the latest, with a token where
    // users are on (`token`: the one it carried).
    Answer attempt_on(const Member &member, Clock::duration budget, Clock::time_point until,
                      const Attempt &attempt, std::string &token);
    // The pause after every member failed in a row, until `until` or the
    // member's channel is up again.
    static void pause_watching(const Member &member, Clock::time_point until);
    // After a failed attempt: whether the member speaks the other scheme.
    static void look_at_scheme(Member &member, Clock::time_point until);
    // Why the member is not to be used ("" where it may be).
    static std::string unusable(const Member &member);
    bool every_member_unusable() const;

    std::vector<Member> members_;
    std::atomic<size_t> current_{0};
    // How long a call's first attempt may take: longer once a call has
    // needed longer attempts (see call()), in milliseconds.
    std::atomic<int64_t> first_attempt_ms_;
    std::atomic<uint64_t> cluster_id_{0}; // the first answer's; 0 until then
    bool (*give_up_)() = nullptr;
    bool giving_up() const { return give_up_ != nullptr && give_up_(); }
    std::string user_, password_;
    std::mutex token_lock_;
    std::string token_;
};

// Whether a failed call may succeed on another member or a moment later.
bool is_transient(const grpc::Status &status);

// Whether the member refused a call's token.
bool is_bad_token(const grpc::Status &status);

// One line on standard error with the member, etcd's code and message.
void report_cause(const char *what, const CallResult &result);

#endif
