#include "stream.h"

namespace {

// The completion queue's tags: the addresses of these, one per kind of
// operation.
char tags[static_cast<int>(StreamQueue::Done::failed) + 1];

} // namespace

void *StreamQueue::tag(Done done) { return &tags[static_cast<int>(done)]; }

StreamQueue::Done StreamQueue::next(Clock::time_point until) {
    void *got = nullptr;
    bool ok = false;
    auto next = queue_.AsyncNext(&got, &ok, grpc_deadline(until));
    if (next == grpc::CompletionQueue::TIMEOUT) {
        return Done::timeout;
    }
    if (next == grpc::CompletionQueue::SHUTDOWN) {
        pending_ = 0; // nothing more comes out
        return Done::failed;
    }
    if (got == tag(Done::woken)) {
        std::lock_guard<std::mutex> hold(lock_);
        alarm_set_ = false;
        return Done::woken;
    }
    --pending_;
    if (!ok) {
        return Done::failed;
    }
    return static_cast<Done>(static_cast<char *>(got) - tags);
}

void StreamQueue::wake() {
    std::lock_guard<std::mutex> hold(lock_);
    if (!alarm_set_) {
        alarm_.Set(&queue_, gpr_now(GPR_CLOCK_MONOTONIC), tag(Done::woken));
        alarm_set_ = true;
    }
}

void StreamQueue::drain() {
    void *got = nullptr;
    bool ok = false;
    while (pending_ > 0 && queue_.Next(&got, &ok)) {
        if (got != tag(Done::woken)) {
            --pending_;
        }
    }
}

void StreamQueue::begin_close() {
    {
        // No alarm is set from here on: the queue is about to shut down.
        std::lock_guard<std::mutex> hold(lock_);
        if (alarm_set_) {
            alarm_.Cancel();
        }
        alarm_set_ = true;
    }
    context_.TryCancel();
    drain();
}

grpc::Status StreamQueue::end_close() {
    drain();
    // Whatever is left (the alarm) comes out before the queue may go.
    queue_.Shutdown();
    void *got = nullptr;
    bool ok = false;
    while (queue_.Next(&got, &ok)) {
    }
    closed_ = true;
    return status_;
}
