// Watches this participant's own arrival key until it is deleted, moving
// to another member (and resuming from the last revision known) when the
// stream's member fails. The same stream watches the barrier's release key:
// a release writes it in the transaction that deletes the arrivals, and
// the member sends both within moments of each other, so the watch alone
// tells a release, without a read.
#ifndef FLOCKGATE_ETCD_WATCHER_H
#define FLOCKGATE_ETCD_WATCHER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "cluster.h"
#include "stream.h"
#include "wake.h"

class Watcher final : public Wakeable {
  public:
    Watcher(Cluster &cluster, std::string key, std::string release_key, int64_t after_revision);
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    enum class Event {
        deleted,     // revision() tells when
        nothing_yet, // `until` came, or a signal
        compacted,   // the revisions still to be watched are gone: look at the key now
        denied,      // the member refuses the watch, a fresh token or not
        began_late,  // the watch began past the arrival: look at the key now
    };
    // Waits for news until `until`.
    Event wait(Clock::time_point until);
    int64_t revision() const { return deleted_at_; }
    // Whether the release key was written at `revision`, as far as the
    // watch tells within moments. What else the stream brings meanwhile is
    // dropped: call it once the arrival has been deleted.
    bool release_seen_at(int64_t revision);
    // Nothing happened to the key up to `revision`: the watch goes on after
    // it (after a compaction, from the key as it is now; where the key could
    // not be looked at after began_late, from the arrival's revision).
    void resume_after(int64_t revision);
    // The member has said nothing where news was due: the watch goes on
    // from the next member, from the last revision it told.
    void move_on() { broken_ = true; }
    // From another thread (a signal came, or the lease is gone): the wait
    // under way, or else the next one, returns nothing_yet at once.
    void wake() override;

  private:
    using WatchStream = Stream<etcdserverpb::WatchRequest, etcdserverpb::WatchResponse>;
    void open(Clock::time_point until);
    grpc::Status close(); // how the stream ended
    void reopen(Clock::time_point until);
    // Handles one finished operation; true when it is news for wait().
    bool handle(StreamQueue::Done done, Event &news);
    bool handle_response(Event &news);
    // A response of the release's watch: what it tells of the release.
    void handle_release_response(const etcdserverpb::WatchResponse &r);

    Cluster &cluster_;
    std::string key_;
    int64_t next_revision_;
    int64_t deleted_at_ = 0;
    std::string release_key_;
    int64_t release_written_at_ = 0; // the latest write of it the watch told
    // The arrival's watch: the first one the member creates on a stream,
    // since it creates them in the order asked for.
    bool arrival_created_ = false;
    int64_t arrival_watch_ = -1;
    bool release_asked_ = false; // on this stream
    // The first stream watches from the member's present, not from the
    // arrival (see handle()); the release's watch then tells nothing up to
    // release_began_after_, known once its creation has been answered.
    bool from_now_ = true;
    bool release_created_ = false;
    int64_t release_began_after_ = 0;
    int refusals_ = 0; // of the watch, in a row
    std::mutex lock_;  // held while stream_ changes, and by wake()
    std::unique_ptr<WatchStream> stream_;
    bool broken_ = false;  // the stream's member failed it
    bool refused_ = false; // the member refused the watch
    std::atomic<bool> woken_{false};
};

#endif
