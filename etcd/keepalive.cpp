#include "keepalive.h"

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
            stream_->cancel();
        }
    }
    wake_.notify_all();
    if (started_) {
        pthread_join(thread_, nullptr);
    }
}

void KeepAlive::wake_on_news(Wakeable *wait) {
    std::lock_guard<std::mutex> hold(lock_);
    waking_ = wait;
    if (wait != nullptr && gone_.load()) {
        wait->wake();
    }
}

void KeepAlive::wake_waiting() {
    std::lock_guard<std::mutex> hold(lock_);
    if (waking_ != nullptr) {
        waking_->wake();
    }
}

void KeepAlive::open() {
    // Each renewal has its own limit: renew_once()'s.
    auto fresh = std::make_unique<RenewalStream>(
        cluster_, Clock::now() + stream_open_budget,
        [](const Stubs &stubs, grpc::ClientContext *context, grpc::CompletionQueue *queue) {
            return stubs.lease->PrepareAsyncLeaseKeepAlive(context, queue);
        });
    fresh->request().set_id(lease_);
    std::lock_guard<std::mutex> hold(lock_);
    if (stop_) {
        fresh->cancel();
    }
    stream_ = std::move(fresh);
}

void KeepAlive::close() {
    if (!stream_) {
        return;
    }
    if (is_bad_token(stream_->close())) {
        cluster_.token_refused(stream_->site());
    }
    std::lock_guard<std::mutex> hold(lock_);
    stream_.reset();
}

bool KeepAlive::settle(Clock::time_point until) {
    bool all_ok = true;
    while (stream_->pending() > 0) {
        StreamQueue::Done done = stream_->next(until);
        if (done == StreamQueue::Done::timeout) {
            return false;
        }
        all_ok = all_ok && done != StreamQueue::Done::failed;
    }
    return all_ok;
}

bool KeepAlive::renew_once() {
    if (stream_ && cluster_.left_behind(stream_->site())) {
        close();
    }
    Clock::time_point until = Clock::now() + interval_;
    if (!stream_) {
        open();
    }
    if (settle(until)) {
        stream_->write();
        stream_->read();
        // An answer from a member of another cluster counts as none.
        bool answered = settle(until) && cluster_.of_the_cluster(stream_->site().member,
                                                                 stream_->response().header());
        if (answered && stream_->response().ttl() > 0) {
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
                wake_waiting();
            }
        }
    }
    Cluster::StreamSite site = stream_->site();
    close();
    cluster_.leave(site);
    wake_waiting();
    return false;
}

void KeepAlive::run() {
    std::unique_lock<std::mutex> hold(lock_);
    // The lease has just been granted, with its whole TTL: the first renewal
    // is due an interval from now. A participant that completes the count
    // and leaves at once opens no renewal stream at all.
    auto pause = interval_;
    while (!wake_.wait_for(hold, pause, [this] { return stop_; }) && !gone_.load()) {
        hold.unlock();
        bool renewed = renew_once();
        hold.lock();
        // After a failure, try the next member at once, but not in a spin.
        pause = renewed ? interval_ : renewal_retry_pause;
    }
    hold.unlock();
    close();
}
