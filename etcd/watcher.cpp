#include "watcher.h"

#include <grpcpp/alarm.h>

#include <algorithm>
#include <thread>

namespace pb = etcdserverpb;

namespace {

// The completion queue's tags: the addresses of these, one per kind of
// operation.
char tags[5];
void *const started = &tags[0];
void *const written = &tags[1];
void *const read_done = &tags[2];
void *const finished = &tags[3];
void *const woken = &tags[4];

// A member refuses a watch when the token is not one it knows (a restarted
// member forgets them all) as when the user may not read the key: a fresh
// token tells the two apart.
constexpr int refusals_before_giving_up = 3;
// What opening a stream may take, a token included, when no wait says.
constexpr auto open_budget = std::chrono::milliseconds(500);

} // namespace

// One watch stream on one member, driven through a completion queue of its
// own, so that closing it can drain every operation still under way.
struct Watcher::Stream {
    Cluster::StreamSite site;
    grpc::ClientContext context;
    grpc::CompletionQueue queue;
    std::unique_ptr<grpc::ClientAsyncReaderWriter<pb::WatchRequest, pb::WatchResponse>> rpc;
    pb::WatchRequest request;
    pb::WatchResponse response;
    grpc::Status status;
    int pending = 0; // the stream's own operations, not the alarm
    bool broken = false;
    bool refused = false; // the member refused the watch
    bool finishing = false;
    grpc::Alarm alarm; // wakes the queue for interrupt()
    bool alarm_set = false;
};

Watcher::Watcher(Cluster &cluster, std::string key, int64_t after_revision)
    : cluster_(cluster), key_(std::move(key)), next_revision_(after_revision + 1) {
    open(Clock::now() + open_budget);
}

Watcher::~Watcher() { close(); }

void Watcher::open(Clock::time_point until) {
    auto fresh = std::make_unique<Stream>();
    {
        std::lock_guard<std::mutex> hold(lock_);
        stream_ = std::move(fresh);
    }
    Stream &s = *stream_;
    // Each read has its own limit: wait()'s.
    s.site = cluster_.open_stream(s.context, until);
    s.rpc = s.site.stubs->watch->PrepareAsyncWatch(&s.context, &s.queue);
    s.rpc->StartCall(started);
    s.pending = 1;
}

grpc::Status Watcher::close() {
    if (!stream_) {
        return grpc::Status::OK;
    }
    Stream &s = *stream_;
    {
        // No alarm is set from here on: the queue is about to shut down.
        std::lock_guard<std::mutex> hold(lock_);
        if (s.alarm_set) {
            s.alarm.Cancel();
        }
        s.alarm_set = true;
    }
    s.context.TryCancel();
    if (!s.finishing) {
        s.rpc->Finish(&s.status, finished);
        s.finishing = true;
        ++s.pending;
    }
    void *got = nullptr;
    bool ok = false;
    while (s.pending > 0 && s.queue.Next(&got, &ok)) {
        if (got != woken) {
            --s.pending;
        }
    }
    // Whatever is left (the alarm) comes out before the queue may go.
    s.queue.Shutdown();
    while (s.queue.Next(&got, &ok)) {
    }
    grpc::Status ended = s.status;
    std::lock_guard<std::mutex> hold(lock_);
    stream_.reset();
    return ended;
}

void Watcher::interrupt() {
    interrupted_.store(true);
    std::lock_guard<std::mutex> hold(lock_);
    if (stream_ && !stream_->alarm_set) {
        stream_->alarm.Set(&stream_->queue, gpr_now(GPR_CLOCK_MONOTONIC), woken);
        stream_->alarm_set = true;
    }
}

void Watcher::reopen(Clock::time_point until) {
    Cluster::StreamSite site = stream_->site;
    bool refused = stream_->refused;
    bool broken = stream_->broken;
    grpc::Status ended = close();
    if (refused || is_bad_token(ended)) {
        cluster_.token_refused(site);
    } else if (broken) {
        cluster_.leave(site);
    }
    if (Clock::now() < until) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    open(until);
}

void Watcher::resume_after(int64_t revision) {
    next_revision_ = std::max(next_revision_, revision + 1);
    close();
    open(Clock::now() + open_budget);
}

Watcher::Event Watcher::wait(Clock::time_point until) {
    for (;;) {
        if (interrupted_.exchange(false)) {
            return Event::nothing_yet;
        }
        Stream &s = *stream_;
        if (s.refused && ++refusals_ >= refusals_before_giving_up) {
            return Event::denied;
        }
        // A broken stream, or one on a member that the calls have left.
        if (s.broken || s.refused || cluster_.left_behind(s.site)) {
            reopen(until);
            if (Clock::now() >= until) {
                return Event::nothing_yet;
            }
            continue;
        }
        void *got = nullptr;
        bool ok = false;
        auto next = s.queue.AsyncNext(&got, &ok, grpc_deadline(until));
        if (next == grpc::CompletionQueue::TIMEOUT) {
            return Event::nothing_yet;
        }
        if (next == grpc::CompletionQueue::SHUTDOWN) {
            s.broken = true;
            continue;
        }
        if (got == woken) {
            std::lock_guard<std::mutex> hold(lock_);
            s.alarm_set = false;
            continue;
        }
        --s.pending;
        if (!ok) {
            s.broken = true;
            continue;
        }
        Event news = Event::nothing_yet;
        if (handle(got, news)) {
            return news;
        }
    }
}

bool Watcher::handle(const void *got, Event &news) {
    Stream &s = *stream_;
    if (got == started) {
        pb::WatchCreateRequest *create = s.request.mutable_create_request();
        create->set_key(key_);
        create->set_start_revision(next_revision_);
        // Now and then a response without events, whose revision tells how
        // far the watch has come: a later resume starts from there, not
        // from history that a compaction may have removed.
        create->set_progress_notify(true);
        s.rpc->Write(s.request, written);
        s.rpc->Read(&s.response, read_done);
        s.pending += 2;
    } else if (got == read_done) {
        const pb::WatchResponse &r = s.response;
        if (r.compact_revision() > 0) {
            news = Event::compacted;
            return true;
        }
        if (r.canceled()) {
            // A member without a leader, one that has forgotten our token,
            // or a user that may not read the key.
            bool refused = r.cancel_reason().find("permission denied") != std::string::npos ||
                           r.cancel_reason().find("auth") != std::string::npos;
            (refused ? s.refused : s.broken) = true;
            return false;
        }
        refusals_ = 0;
        for (const pb::Event &event : r.events()) {
            next_revision_ = event.kv().mod_revision() + 1;
            if (event.type() == pb::Event::DELETE) {
                deleted_at_ = event.kv().mod_revision();
                news = Event::deleted;
                return true;
            }
        }
        if (r.events_size() == 0 && !r.created()) {
            // A progress notice: every event up to its revision has come.
            next_revision_ = std::max(next_revision_, r.header().revision() + 1);
        }
        s.rpc->Read(&s.response, read_done);
        ++s.pending;
    } else if (got == finished) {
        s.broken = true;
    }
    return false;
}
