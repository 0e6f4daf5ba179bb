#include "cluster.h"

#include <algorithm>
#include <climits>
#include <cstdio>
#include <thread>

#include "etcd_answers.h"
#include "scheme_probe.h"

namespace {

// How long one attempt may take before the next member is tried. An
// attempt cut short on a member that is connected, and a round in which
// every member failed, make the next attempt twice as long: a cluster that
// is only slow starts its work over for every attempt cut short, and a
// write whose answer was on its way is sent again. An endpoint that never
// answered at all costs the next member nothing.
constexpr auto attempt_budget = std::chrono::milliseconds(1500);
// The calls after one that needed longer attempts start with its length,
// since a member that answers slowly answers every call so: each first
// attempt cut short would repeat a write whose answer was on its way, and
// cost a round of members. An answer within half the first attempt's
// length brings it back to attempt_budget.
// Past this a member gives up by itself (etcd's own request timeout is
// 5 s and two election timeouts). A login on a member whose connection is
// up is given as long at once: etcd's password check is costly by design,
// takes seconds under load, and goes on after the client has given up, so
// a login cut short and asked again only adds to the queue.
constexpr auto longest_attempt = std::chrono::seconds(12);
// A pause once every member has failed in a row, so a cluster that is
// electing a leader is not flooded.
constexpr auto round_pause = std::chrono::milliseconds(100);
// How long a look at a member's scheme may take, and the pause before a
// second look where the first one is not sure.
constexpr auto probe_budget = std::chrono::milliseconds(500);
constexpr auto second_look_pause = std::chrono::milliseconds(300);
// Logins one call may make for tokens refused. A JWT is refused as old
// after every change to etcd's users or roles, and a fresh one may meet
// the next change; a token refused however often it is renewed ends the
// call.
constexpr int token_renewals_per_call = 3;

std::shared_ptr<grpc::ChannelCredentials> credentials(const Endpoint &endpoint,
                                                      const Connection &connection) {
    if (!endpoint.tls) {
        return grpc::InsecureChannelCredentials();
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = connection.cacert;
    ssl.pem_private_key = connection.key;
    ssl.pem_cert_chain = connection.cert;
    return grpc::SslCredentials(ssl);
}

std::shared_ptr<grpc::Channel> open_channel(const Endpoint &endpoint,
                                            const Connection &connection) {
    grpc::ChannelArguments args;
    // A restarted member is reachable again within a second. The minimum,
    // which gRPC also takes as the time a connection may take to come up,
    // stays at its default: a busy member needs more than a second to
    // accept a thousand connections, and attempts cut short only add to
    // its load.
    args.SetInt(GRPC_ARG_INITIAL_RECONNECT_BACKOFF_MS, 100);
    args.SetInt(GRPC_ARG_MAX_RECONNECT_BACKOFF_MS, 1000);
    // Each member has a channel of its own: no sharing between endpoints
    // that name the same address, so failover really moves.
    args.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
    // A participant's streams carry a few small messages. No probing of
    // the bandwidth (its pings follow every message received) and no idle
    // timer (a channel with a watch on it is never idle): each wakes gRPC's
    // threads while the participant waits.
    args.SetInt(GRPC_ARG_HTTP2_BDP_PROBE, 0);
    args.SetInt(GRPC_ARG_CLIENT_IDLE_TIMEOUT_MS, INT_MAX);
    return grpc::CreateCustomChannel(endpoint.target, credentials(endpoint, connection), args);
}

} // namespace

gpr_timespec grpc_deadline(Clock::time_point when) {
    auto left = std::chrono::duration_cast<std::chrono::microseconds>(when - Clock::now());
    if (left.count() < 0) {
        left = std::chrono::microseconds(0);
    }
    return gpr_time_add(gpr_now(GPR_CLOCK_MONOTONIC),
                        gpr_time_from_micros(left.count(), GPR_TIMESPAN));
}

bool is_transient(const grpc::Status &status) {
    switch (status.error_code()) {
    case grpc::StatusCode::UNAVAILABLE:
        return !tls_untrusted(status) && !tls_refused(status);
    case grpc::StatusCode::DEADLINE_EXCEEDED:
    case grpc::StatusCode::RESOURCE_EXHAUSTED:
    case grpc::StatusCode::ABORTED:
    case grpc::StatusCode::CANCELLED:
        return true;
    case grpc::StatusCode::UNKNOWN:
        // A member answers so while it has no leader, is stopping, or ran
        // out of its own time for a request, and of a write that its leader
        // dropped as it handed its leadership over: that write was not
        // applied, and every write here may be sent again.
        return member_cannot_answer_now(status);
    case grpc::StatusCode::OUT_OF_RANGE:
        // A member behind the one whose watch delivered the revision.
        return revision_in_members_future(status);
    default:
        return false;
    }
}

bool is_bad_token(const grpc::Status &status) {
    // A token from before a change to etcd's users or roles is refused as
    // old, and a call without one (etcd's users were off at the login) as
    // from no user: a new login settles both.
    return token_refused(status);
}

void report_cause(const char *what, const CallResult &result) {
    const char *hint = "";
    if (tls_refused(result.status) && result.endpoint.rfind("https://", 0) == 0) {
        hint = " (closed by the member during TLS set-up: it may require a client certificate, "
               "--cert/--key, that its authority signed)";
    }
    std::fprintf(stderr, "flockgate-etcd: %s: %s: code %d: %s%s\n", what, result.endpoint.c_str(),
                 static_cast<int>(result.status.error_code()),
                 result.status.error_message().c_str(), hint);
}

Cluster::Cluster(const Connection &connection)
    : first_attempt_ms_(attempt_budget.count()), user_(connection.user),
      password_(connection.password) {
    for (const Endpoint &endpoint : connection.endpoints) {
        Member m;
        m.url = endpoint.url;
        m.tls = endpoint.tls;
        m.target = endpoint.target;
        m.channel = open_channel(endpoint, connection);
        m.stubs.kv = etcdserverpb::KV::NewStub(m.channel);
        m.stubs.lease = etcdserverpb::Lease::NewStub(m.channel);
        m.stubs.watch = etcdserverpb::Watch::NewStub(m.channel);
        m.stubs.auth = etcdserverpb::Auth::NewStub(m.channel);
        m.failures = std::make_unique<std::atomic<unsigned>>(0);
        m.elsewhere = std::make_unique<std::atomic<bool>>(false);
        members_.push_back(std::move(m));
    }
}

std::string Cluster::current_token() {
    std::lock_guard<std::mutex> hold(token_lock_);
    return token_;
}

void Cluster::forget_token(const std::string &refused) {
    std::lock_guard<std::mutex> hold(token_lock_);
    if (token_ == refused) {
        token_.clear();
    }
}

void Cluster::token_refused(const StreamSite &site) { forget_token(site.token); }

bool Cluster::connected(const Member &member, Clock::time_point by) {
    for (;;) {
        grpc_connectivity_state state = member.channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
            return true;
        }
        if (state == GRPC_CHANNEL_TRANSIENT_FAILURE || state == GRPC_CHANNEL_SHUTDOWN ||
            !member.channel->WaitForStateChange(state, grpc_deadline(by))) {
            return false;
        }
    }
}

grpc::Status Cluster::authenticate(const Member &member, Clock::time_point connected_by,
                                   Clock::time_point until) {
    etcdserverpb::AuthenticateRequest request;
    request.set_name(user_);
    request.set_password(password_);
    etcdserverpb::AuthenticateResponse response;
    grpc::ClientContext context;
    // The long wait is for a member that works: one without a leader (cut
    // off from the others) says so at once.
    context.AddMetadata("hasleader", "true");
    // Where the connection is not up in time, the call fails as gRPC tells
    // it (a refused connection, a TLS handshake refused) or at once.
    context.set_deadline(grpc_deadline(connected(member, connected_by)
                                           ? std::min(until, Clock::now() + longest_attempt)
                                           : connected_by));
    grpc::Status status = member.stubs.auth->Authenticate(&context, request, &response);
    if (status.ok()) {
        std::lock_guard<std::mutex> hold(token_lock_);
        token_ = response.token();
    }
    if (users_off(status)) {
        // etcd's users are off (turned off since, perhaps): the calls go
        // without a token, and log in again once they are back on.
        return grpc::Status::OK;
    }
    return status;
}

bool Cluster::of_the_cluster(size_t member, const etcdserverpb::ResponseHeader &header) {
    uint64_t first = 0;
    if (header.cluster_id() == 0 ||
        cluster_id_.compare_exchange_strong(first, header.cluster_id()) ||
        first == header.cluster_id()) {
        return true;
    }
    members_[member].elsewhere->store(true);
    return false;
}

Cluster::StreamSite Cluster::open_stream(grpc::ClientContext &context, Clock::time_point until) {
    StreamSite site;
    site.member = current_.load();
    for (size_t tried = 1; tried < members_.size() && members_[site.member].elsewhere->load();
         ++tried) {
        failed(site.member);
        site.member = current_.load();
    }
    const Member &m = members_[site.member];
    site.stubs = &m.stubs;
    site.failures_at_open = failures(site.member);
    site.token = current_token();
    if (!user_.empty() && site.token.empty() &&
        authenticate(m, std::min(until, Clock::now() + attempt_budget), until).ok()) {
        site.token = current_token();
    }
    // A member cut off from the others ends the stream instead of keeping
    // it open without news.
    context.AddMetadata("hasleader", "true");
    // The stream waits for a member that is coming back instead of failing
    // at once: a connection under way makes progress only while a call
    // waits on it (else only gRPC's backup poll, every five seconds, moves
    // it on, and a restarted member stays unreachable for ten seconds and
    // more), and the stream is the one thing that waits while the
    // participant does.
    context.set_wait_for_ready(true);
    if (!site.token.empty()) {
        context.AddMetadata("token", site.token);
    }
    return site;
}

void Cluster::failed(size_t index) {
    members_[index].failures->fetch_add(1);
    size_t expected = index;
    current_.compare_exchange_strong(expected, (index + 1) % members_.size());
}

void Cluster::look_at_scheme(Member &member, Clock::time_point until) {
    if (member.scheme_seen) {
        return;
    }
    Speaks speaks = probe_member(member.target, std::min(until, Clock::now() + probe_budget));
    if (!member.tls && speaks == Speaks::closed) {
        // A killed member's port takes connections and resets them until
        // the process is gone: a member that serves TLS still does so a
        // moment later.
        std::this_thread::sleep_until(std::min(until, Clock::now() + second_look_pause));
        speaks = probe_member(member.target, std::min(until, Clock::now() + probe_budget));
    }
    member.scheme_seen = speaks != Speaks::unknown;
    if (member.tls && speaks == Speaks::plain_http2) {
        member.wrong_scheme = "the member serves plain http://, not TLS: give http://";
    } else if (!member.tls && (speaks == Speaks::not_plain || speaks == Speaks::closed)) {
        member.wrong_scheme = "the endpoint does not speak plain gRPC (is it an etcd member's "
                              "client URL? one that serves TLS only wants https:// and --cacert)";
    }
}

std::string Cluster::unusable(const Member &member) {
    if (!member.wrong_scheme.empty()) {
        return member.wrong_scheme;
    }
    if (member.elsewhere->load()) {
        return "the member belongs to another etcd cluster than the first member that answered: "
               "give the members of one cluster";
    }
    return "";
}

bool Cluster::every_member_unusable() const {
    return std::all_of(members_.begin(), members_.end(),
                       [](const Member &m) { return !unusable(m).empty(); });
}

Answer Cluster::attempt_on(const Member &member, Clock::duration budget, Clock::time_point until,
                           const Attempt &attempt, std::string &token) {
    token = current_token();
    if (!user_.empty() && token.empty()) {
        grpc::Status status = authenticate(member, std::min(until, Clock::now() + budget), until);
        token = current_token();
        if (!status.ok()) {
            return Answer{status};
        }
    }
    grpc::ClientContext context;
    Clock::time_point sent = Clock::now();
    context.set_deadline(grpc_deadline(std::min(until, sent + budget)));
    if (!token.empty()) {
        context.AddMetadata("token", token);
    }
    Answer answer = attempt(context, member.stubs);
    if (answer.status.ok()) {
        bool quick = Clock::now() - sent < attempt_budget / 2;
        first_attempt_ms_.store(
            std::chrono::duration_cast<std::chrono::milliseconds>(quick ? attempt_budget : budget)
                .count());
    }
    return answer;
}

void Cluster::pause_watching(const Member &member, Clock::time_point until) {
    // Watching the channel's state is what moves a connection under way on:
    // a call that fails at once while it reconnects does not, and without a
    // watcher gRPC looks at it only every five seconds.
    for (;;) {
        grpc_connectivity_state state = member.channel->GetState(true);
        if (state == GRPC_CHANNEL_READY) {
            // Up, but it failed the call all the same (no leader yet).
            std::this_thread::sleep_until(until);
            return;
        }
        if (!member.channel->WaitForStateChange(state, grpc_deadline(until))) {
            return;
        }
    }
}

namespace {

// What a call that ran out of time reports: an attempt cut short by the
// call's own limit tells less than an answer before it, such as a cluster
// out of space that asks every attempt to come back later.
void remember_answer(CallResult &answered, const CallResult &result) {
    if (result.status.error_code() != grpc::StatusCode::DEADLINE_EXCEEDED) {
        answered = result;
    }
}

// How long the next attempt may take, after one that failed on `channel`.
Clock::duration next_attempt(Clock::duration budget, bool round_over, const grpc::Status &status,
                             grpc::Channel &channel) {
    // A member that is connected and slow, not one that never answered.
    bool slow = status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED &&
                channel.GetState(false) == GRPC_CHANNEL_READY;
    return round_over || slow ? std::min<Clock::duration>(budget * 2, longest_attempt) : budget;
}

const CallResult &cause_of(const CallResult &last, const CallResult &answered) {
    bool cut_short = last.status.error_code() == grpc::StatusCode::DEADLINE_EXCEEDED;
    return cut_short && !answered.ok() ? answered : last;
}

} // namespace

CallResult Cluster::call(Clock::time_point until, const Attempt &attempt) {
    CallResult result;
    CallResult answered; // the last failure that was not a time-out
    size_t failed_in_a_row = 0;
    Clock::duration budget = std::chrono::milliseconds(first_attempt_ms_.load());
    int token_renewals = 0;
    for (;;) {
        size_t index = current_.load();
        Member &m = members_[index];
        result.endpoint = m.url;
        if (giving_up()) {
            result.status = grpc::Status(grpc::StatusCode::CANCELLED, "interrupted");
            return result;
        }
        std::string why = unusable(m);
        if (!why.empty()) {
            if (every_member_unusable()) {
                result.status = grpc::Status(grpc::StatusCode::FAILED_PRECONDITION, why);
                return result;
            }
            failed(index); // on to a member that may answer
            continue;
        }
        std::string token;
        Answer answer = attempt_on(m, budget, until, attempt, token);
        result.status = answer.status;
        if (result.ok()) {
            if (answer.header == nullptr || of_the_cluster(index, *answer.header)) {
                return result;
            }
            continue; // told above; every call may be repeated
        }
        if (is_bad_token(result.status) && token_renewals < token_renewals_per_call) {
            forget_token(token);
            ++token_renewals;
            continue;
        }
        if (!is_transient(result.status)) {
            return result;
        }
        look_at_scheme(m, until);
        if (!m.wrong_scheme.empty()) {
            continue; // told above
        }
        Clock::time_point now = Clock::now();
        if (now >= until) {
            return cause_of(result, answered);
        }
        remember_answer(answered, result);
        failed(index);
        bool round_over = ++failed_in_a_row % members_.size() == 0;
        budget = next_attempt(budget, round_over, result.status, *m.channel);
        if (round_over) {
            pause_watching(m, std::min(until, now + round_pause));
        }
    }
}
