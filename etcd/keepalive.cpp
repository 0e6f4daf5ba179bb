#include "keepalive.h"

namespace pb = etcdserverpb;

KeepAlive::KeepAlive(Cluster &cluster, int64_t lease, int64_t ttl)
    : cluster_(cluster), lease_(lease),
      // Three renewals per TTL: one lost renewal costs nothing.
      interval_(std::chrono::milliseconds(ttl * 1000 / 3)), thread_([this] { run(); }) {}

KeepAlive::~KeepAlive() {
    {
        std::lock_guard<std::mutex> hold(lock_);
        stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
}

// One renewal on a short stream of its own: a stream per renewal costs a
// few hundred bytes every TTL/3 and cannot hang past its deadline.
bool KeepAlive::renew_once() {
    size_t index = cluster_.current();
    grpc::ClientContext context;
    cluster_.prepare(context, Clock::now() + interval_, true);
    auto stream = cluster_.lease_of(index).LeaseKeepAlive(&context);
    pb::LeaseKeepAliveRequest request;
    request.set_id(lease_);
    pb::LeaseKeepAliveResponse response;
    bool answered = stream->Write(request) && stream->Read(&response);
    stream->WritesDone();
    context.TryCancel();
    stream->Finish();
    if (!answered) {
        cluster_.failed(index);
        return false;
    }
    if (response.ttl() <= 0) {
        gone_.store(true);
    }
    return true;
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
}
