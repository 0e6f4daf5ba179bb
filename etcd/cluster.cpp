#include "cluster.h"

#include <grpc/support/log.h>

#include <cstdio>
#include <cstdlib>
#include <thread>

namespace {

// How long one attempt may take before the next member is tried.
constexpr auto attempt_budget = std::chrono::milliseconds(1500);
// A pause once every member has failed in a row, so a cluster that is
// electing a leader is not flooded.
constexpr auto round_pause = std::chrono::milliseconds(100);

std::shared_ptr<grpc::ChannelCredentials> credentials(const Endpoint &endpoint,
                                                      const Options &options) {
    if (!endpoint.tls) {
        return grpc::InsecureChannelCredentials();
    }
    grpc::SslCredentialsOptions ssl;
    ssl.pem_root_certs = options.cacert;
    ssl.pem_private_key = options.key;
    ssl.pem_cert_chain = options.cert;
    return grpc::SslCredentials(ssl);
}

std::shared_ptr<grpc::Channel> open_channel(const Endpoint &endpoint, const Options &options) {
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
    return grpc::CreateCustomChannel(endpoint.target, credentials(endpoint, options), args);
}

bool is_bad_token(const grpc::Status &status) {
    return status.error_code() == grpc::StatusCode::UNAUTHENTICATED &&
           status.error_message().find("invalid auth token") != std::string::npos;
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

namespace {

bool mentions(const grpc::Status &status, const char *words) {
    return status.error_message().find(words) != std::string::npos;
}

// The member's certificate is not trusted (no or another authority, a name
// it does not cover): the TLS handshake fails the same way every time.
bool tls_untrusted(const grpc::Status &status) {
    return mentions(status, "Ssl handshake failed") ||
           mentions(status, "is not in peer certificate");
}

// A member that requires a client certificate closes the connection under
// TLS 1.3 only after the handshake, with an alert that arrives as a failed
// read before the first HTTP/2 frame; a member that dies shows a closed or
// reset socket instead.
bool tls_refused(const grpc::Status &status) {
    return mentions(status, "failed to connect") && mentions(status, "Endpoint read failed");
}

} // namespace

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
        // out of its own time for a request (etcd 3.4 sends the last as
        // UNKNOWN "context deadline exceeded").
        return mentions(status, "leader") || mentions(status, "stopped") ||
               mentions(status, "timed out") || mentions(status, "context deadline exceeded") ||
               mentions(status, "context canceled");
    case grpc::StatusCode::OUT_OF_RANGE:
        // A member behind the one whose watch delivered the revision.
        return mentions(status, "future revision");
    default:
        return false;
    }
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

void quiet_grpc_log() {
    if (std::getenv("GRPC_VERBOSITY") == nullptr && std::getenv("GRPC_TRACE") == nullptr) {
        gpr_set_log_function([](gpr_log_func_args * /*unused*/) {});
    }
}

Cluster::Cluster(const Options &options) : user_(options.user), password_(options.password) {
    for (const Endpoint &endpoint : options.endpoints) {
        Member m;
        m.url = endpoint.url;
        m.channel = open_channel(endpoint, options);
        m.kv = etcdserverpb::KV::NewStub(m.channel);
        m.lease = etcdserverpb::Lease::NewStub(m.channel);
        m.watch = etcdserverpb::Watch::NewStub(m.channel);
        m.auth = etcdserverpb::Auth::NewStub(m.channel);
        m.failures = std::make_unique<std::atomic<unsigned>>(0);
        members_.push_back(std::move(m));
    }
}

void Cluster::prepare(grpc::ClientContext &context, Clock::time_point until, bool need_leader) {
    context.set_deadline(grpc_deadline(until));
    if (need_leader) {
        // A member cut off from the others ends the stream instead of
        // keeping it open without news.
        context.AddMetadata("hasleader", "true");
    }
    std::lock_guard<std::mutex> hold(token_lock_);
    if (!token_.empty()) {
        context.AddMetadata("token", token_);
    }
}

Cluster::StreamSite Cluster::open_stream(grpc::ClientContext &context) {
    StreamSite site;
    site.member = current_.load();
    site.failures_at_open = failures(site.member);
    prepare(context, Clock::now() + std::chrono::hours(24 * 365), true);
    return site;
}

void Cluster::failed(size_t index) {
    members_[index].failures->fetch_add(1);
    size_t expected = index;
    current_.compare_exchange_strong(expected, (index + 1) % members_.size());
}

grpc::Status Cluster::authenticate(Clock::time_point until) {
    etcdserverpb::AuthenticateRequest request;
    request.set_name(user_);
    request.set_password(password_);
    etcdserverpb::AuthenticateResponse response;
    grpc::ClientContext context;
    context.set_deadline(grpc_deadline(until));
    grpc::Status status = member().auth->Authenticate(&context, request, &response);
    if (status.ok()) {
        std::lock_guard<std::mutex> hold(token_lock_);
        token_ = response.token();
    }
    return status;
}

CallResult Cluster::call(Clock::time_point until,
                         const std::function<grpc::Status(grpc::ClientContext &)> &attempt) {
    CallResult result;
    size_t failed_in_a_row = 0;
    bool token_renewed = false;
    for (;;) {
        size_t index = current_.load();
        result.endpoint = members_[index].url;
        if (give_up_flag_ != nullptr && give_up_flag_->load() != 0) {
            result.status = grpc::Status(grpc::StatusCode::CANCELLED, "interrupted");
            return result;
        }
        Clock::time_point attempt_until = std::min(until, Clock::now() + attempt_budget);
        bool need_token = !user_.empty() && [this] {
            std::lock_guard<std::mutex> hold(token_lock_);
            return token_.empty();
        }();
        if (need_token) {
            result.status = authenticate(attempt_until);
        }
        if (!need_token || result.status.ok()) {
            grpc::ClientContext context;
            prepare(context, attempt_until, false);
            result.status = attempt(context);
        }
        if (result.ok()) {
            return result;
        }
        if (is_bad_token(result.status) && !token_renewed) {
            std::lock_guard<std::mutex> hold(token_lock_);
            token_.clear();
            token_renewed = true;
            continue;
        }
        if (!is_transient(result.status) || Clock::now() >= until) {
            return result;
        }
        failed(index);
        if (++failed_in_a_row % members_.size() == 0) {
            std::this_thread::sleep_for(std::min<Clock::duration>(
                round_pause, std::max<Clock::duration>(until - Clock::now(), {})));
        }
    }
}
