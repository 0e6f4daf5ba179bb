#include "watcher.h"

#include <algorithm>
#include <limits>
#include <thread>

#include "etcd_answers.h"

namespace pb = etcdserverpb;

namespace {

// A member refuses a watch when the token is not one it knows (a restarted
// member forgets them all) as when the user may not read the key: a fresh
// token tells the two apart.
constexpr int refusals_before_giving_up = 3;
// How long the release's write may trail the arrival's deletion: where it
// was a release, the member sends it within moments; past this, a read
// tells, at the cost of its own round trip.
constexpr auto release_news_wait = std::chrono::milliseconds(50);

} // namespace

Watcher::Watcher(Cluster &cluster, std::string key, std::string release_key, int64_t after_revision)
    : cluster_(cluster), key_(std::move(key)), next_revision_(after_revision + 1),
      release_key_(std::move(release_key)) {
    open(Clock::now() + stream_open_budget);
}

Watcher::~Watcher() { close(); }

void Watcher::open(Clock::time_point until) {
    auto fresh = std::make_unique<WatchStream>(
        cluster_, until,
        [](const Stubs &stubs, grpc::ClientContext *context, grpc::CompletionQueue *queue) {
            return stubs.watch->PrepareAsyncWatch(context, queue);
        });
    broken_ = false;
    refused_ = false;
    arrival_created_ = false;
    release_asked_ = false;
    release_created_ = false;
    release_began_after_ = 0;
    std::lock_guard<std::mutex> hold(lock_);
    stream_ = std::move(fresh);
}

grpc::Status Watcher::close() {
    if (!stream_) {
        return grpc::Status::OK;
    }
    grpc::Status ended = stream_->close();
    std::lock_guard<std::mutex> hold(lock_);
    stream_.reset();
    return ended;
}

void Watcher::wake() {
    woken_.store(true);
    std::lock_guard<std::mutex> hold(lock_);
    if (stream_) {
        stream_->wake();
    }
}

void Watcher::reopen(Clock::time_point until) {
    Cluster::StreamSite site = stream_->site();
    bool refused = refused_;
    bool broken = broken_;
    grpc::Status ended = close();
    if (refused || is_bad_token(ended)) {
        cluster_.token_refused(site);
    } else if (broken) {
        cluster_.leave(site);
    }
    if (Clock::now() < until) {
        std::this_thread::sleep_for(watch_retry_pause);
    }
    from_now_ = false;
    open(until);
}

void Watcher::resume_after(int64_t revision) {
    next_revision_ = std::max(next_revision_, revision + 1);
    close();
    from_now_ = false;
    open(Clock::now() + stream_open_budget);
}

Watcher::Event Watcher::wait(Clock::time_point until) {
    for (;;) {
        if (woken_.exchange(false)) {
            return Event::nothing_yet;
        }
        if (refused_ && ++refusals_ >= refusals_before_giving_up) {
            return Event::denied;
        }
        // A broken stream, or one on a member that the calls have left.
        if (broken_ || refused_ || cluster_.left_behind(stream_->site())) {
            reopen(until);
            if (Clock::now() >= until) {
                return Event::nothing_yet;
            }
            continue;
        }
        Event news = Event::nothing_yet;
        if (handle(stream_->next(until), news)) {
            return news;
        }
    }
}

bool Watcher::handle(StreamQueue::Done done, Event &news) {
    switch (done) {
    case StreamQueue::Done::timeout:
        news = Event::nothing_yet;
        return true;
    case StreamQueue::Done::started: {
        pb::WatchCreateRequest *create = stream_->request().mutable_create_request();
        create->set_key(key_);
        // A member sends a watch that starts at a revision it already has
        // only when it next catches up its watches, every 100 ms, however
        // recent that revision: every arrival since this one's is enough.
        // One from its present (0) it keeps up to date at once, unless a
        // write lands while it is being created; what came between the
        // arrival and the watch's start is then read.
        create->set_start_revision(from_now_ ? 0 : next_revision_);
        // Now and then a response without events, whose revision tells how
        // far the watch has come: a later resume starts from there, not
        // from history that a compaction may have removed.
        create->set_progress_notify(true);
        stream_->write();
        stream_->read();
        return false;
    }
    case StreamQueue::Done::read:
        return handle_response(news);
    case StreamQueue::Done::failed:
    case StreamQueue::Done::finished:
        broken_ = true;
        return false;
    case StreamQueue::Done::written:
        if (!release_asked_) {
            // One write at a time: the release's watch after the arrival's.
            release_asked_ = true;
            pb::WatchCreateRequest *create = stream_->request().mutable_create_request();
            create->set_key(release_key_);
            create->set_start_revision(from_now_ ? 0 : next_revision_);
            create->set_progress_notify(false);
            stream_->write();
        }
        return false;
    case StreamQueue::Done::woken: // wait() looks at woken_
        return false;
    }
    return false;
}

bool Watcher::handle_response(Event &news) {
    const pb::WatchResponse &r = stream_->response();
    if (!cluster_.of_the_cluster(stream_->site().member, r.header())) {
        broken_ = true; // on to a member of the cluster
        return false;
    }
    if (r.created() && !arrival_created_) {
        // A refused creation has the ID -1: it is still the arrival's.
        arrival_created_ = true;
        arrival_watch_ = r.watch_id();
    } else if (r.watch_id() != arrival_watch_) {
        handle_release_response(r);
        stream_->read();
        return false;
    }
    if (r.compact_revision() > 0) {
        news = Event::compacted;
        return true;
    }
    if (r.canceled()) {
        // A member without a leader, one that has forgotten our token, or a
        // user that may not read the key.
        (watch_refused(r.cancel_reason()) ? refused_ : broken_) = true;
        return false;
    }
    refusals_ = 0;
    if (r.created() && from_now_ && r.header().revision() >= next_revision_) {
        // The watch tells what comes after the revision it was created at;
        // what came between the arrival and that is for a read to tell.
        news = Event::began_late;
        stream_->read();
        return true;
    }
    for (const pb::Event &event : r.events()) {
        next_revision_ = event.kv().mod_revision() + 1;
        if (event.type() == pb::Event::DELETE) {
            deleted_at_ = event.kv().mod_revision();
            news = Event::deleted;
            // For the release's write, if it comes second.
            stream_->read();
            return true;
        }
    }
    if (r.events_size() == 0 && !r.created()) {
        // A progress notice: every event up to its revision has come.
        next_revision_ = std::max(next_revision_, r.header().revision() + 1);
    }
    stream_->read();
    return false;
}

void Watcher::handle_release_response(const pb::WatchResponse &r) {
    // Whatever ends the release's watch (a compaction, a refusal) only
    // leaves the reads to tell a release.
    if (r.created()) {
        release_created_ = true;
        // From the present, it tells nothing up to the revision it was
        // created at.
        release_began_after_ = from_now_ ? r.header().revision() : 0;
    }
    if (r.canceled()) {
        release_began_after_ = std::numeric_limits<int64_t>::max();
    }
    for (const pb::Event &event : r.events()) {
        if (event.type() == pb::Event::PUT) {
            release_written_at_ = std::max(release_written_at_, event.kv().mod_revision());
        }
    }
}

bool Watcher::release_seen_at(int64_t revision) {
    // The member sends the release's write and the arrival's deletion in
    // either order: in about half of the releases the write comes second.
    // A release's watch that began at or after `revision` never tells of it:
    // a read does, at once.
    Clock::time_point until = Clock::now() + release_news_wait;
    Event dropped = Event::nothing_yet;
    while (release_written_at_ < revision && stream_ && !broken_ &&
           !(release_created_ && release_began_after_ >= revision)) {
        StreamQueue::Done done = stream_->next(until);
        if (done == StreamQueue::Done::timeout) {
            break;
        }
        handle(done, dropped);
    }
    return release_written_at_ == revision;
}
