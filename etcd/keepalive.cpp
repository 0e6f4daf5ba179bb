#include "keepalive.h"

namespace pb = etcdserverpb;

// One renewal stream on one member, kept open across renewals: a renewal
// is then one small message each way, where a stream per renewal costs a
// call set-up on both sides, which counts when a thousand participants
// wait on the same members.
struct KeepAlive::Stream {
    Cluster::StreamSite site;
    grpc::ClientContext context;
    grpc::CompletionQueue queue;
    std::unique_ptr<
        grpc::ClientAsyncReaderWriter<pb::LeaseKeepAliveRequest, pb::LeaseKeepAliveResponse>>
        rpc;
    pb::LeaseKeepAliveRequest request;
    pb::LeaseKeepAliveResponse response;
    grpc::Status status;
    int pending = 0;
};

KeepAlive::KeepAlive(Cluster &cluster, int64_t lease, int64_t ttl)
    : cluster_(cluster), lease_(lease),
      // Three renewals per TTL: one lost renewal costs nothing.
      interval_(std::chrono::milliseconds(ttl * 1000 / 3)) {
    // pthread_create rather than std::thread, whose failure (no thread to
    // be had on a machine at its limit) would end the process.
    started_ = pthread_create(
                   &thread_, nullptr,
                   [](void *self) -> void * {
                       static_cast<KeepAlive *>(self)->run();
                       return nullptr;
                   },
                   this) == 0;
}

KeepAlive::~KeepAlive() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
        // A renewal under way ends now, not at its own limit, so that the
        // participant's end is not held up by a member that does not answer.
        if (stream_) {
            stream_->context.TryCancel();
        }
    }
    wake_.notify_all();
    if (started_) {
        pthread_join(thread_, nullptr);
    }
}

void KeepAlive::open() {
    auto fresh = std::make_unique<Stream>();
    Stream &s = *fresh;
    s.request.set_id(lease_);
    // Each renewal has its own limit: renew_once()'s.
    // A token, where one is needed, within a short time: the thread must
    // not hold up the participant's end.
    s.site = cluster_.open_stream(s.context, Clock::now() + std::chrono::milliseconds(500));
    s.rpc = s.site.stubs->lease->PrepareAsyncLeaseKeepAlive(&s.context, &s.queue);
    s.rpc->StartCall(&s.pending);
    s.pending = 1;
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_) {
        s.context.TryCancel();
    }
    stream_ = std::move(fresh);
}

void KeepAlive::close() {
    if (!stream_) {
        return;
    }
    Stream &s = *stream_;
    s.context.TryCancel();
    void *got = nullptr;
    bool ok = false;
    while (s.pending > 0 && s.queue.Next(&got, &ok)) {
        --s.pending;
    }
    s.rpc->Finish(&s.status, &s.pending);
    s.queue.Next(&got, &ok);
    s.queue.Shutdown();
    while (s.queue.Next(&got, &ok)) {
    }
    if (is_bad_token(s.status)) {
        cluster_.token_refused(s.site);
    }
    std::lock_guard<std::mutex> hold(lock_);
    stream_.reset();
}

bool KeepAlive::settle(Clock::time_point until) {
    Stream &s = *stream_;
    bool all_ok = true;
    while (s.pending > 0) {
        void *got = nullptr;
        bool ok = false;
        if (s.queue.AsyncNext(&got, &ok, grpc_deadline(until)) !=
            grpc::CompletionQueue::GOT_EVENT) {
            return false;
        }
        --s.pending;
        all_ok = all_ok && ok;
    }
    return all_ok;
}

bool KeepAlive::renew_once() {
    if (stream_ && cluster_.left_behind(stream_->site)) {
        close();
    }
    Clock::time_point until = Clock::now() + interval_;
    if (!stream_) {
        open();
    }
    Stream &s = *stream_;
    if (settle(until)) {
        s.rpc->Write(s.request, &s.pending);
        s.rpc->Read(&s.response, &s.pending);
        s.pending += 2;
        bool answered = settle(until);
        if (answered && s.response.ttl() > 0) {
            unknown_since_ = Clock::time_point();
            return true;
        }
        if (answered) {
            // "No such lease". A member that has just restarted may say so
            // of a lease that lives: the lease is taken for gone only once
            // the answer has held for a renewal interval, fresh streams
            // and other members included. Renewals go on meanwhile.
            Clock::time_point now = Clock::now();
            if (unknown_since_ == Clock::time_point()) {
                unknown_since_ = now;
            } else if (now - unknown_since_ >= interval_) {
                gone_.store(true);
            }
        }
    }
    Cluster::StreamSite site = s.site;
    close();
    cluster_.leave(site);
    return false;
}

void KeepAlive::run() {
    std::unique_lock<std::mutex> hold(lock_);
    while (!stop_ && !gone_.load()) {
        hold.unlock();
        bool renewed = renew_once();
        hold.lock();
        // After a failure, try the next member at once, but not in a spin.
        auto pause = renewed ? interval_ : std::chrono::milliseconds(200);
        wake_.wait_for(hold, pause, [this] { return stop_; });
    }
    hold.unlock();
    close();
}
