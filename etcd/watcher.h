// Watches this participant's own arrival key until it is deleted, moving
// to another member (and resuming from the last revision seen) when the
// stream's member fails.
#ifndef FLOCKGATE_ETCD_WATCHER_H
#define FLOCKGATE_ETCD_WATCHER_H

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "cluster.h"

class Watcher {
  public:
    Watcher(Cluster &cluster, std::string key, int64_t after_revision);
    ~Watcher();
    Watcher(const Watcher &) = delete;
    Watcher &operator=(const Watcher &) = delete;

    enum class Event { deleted, nothing_yet, compacted };
    // Waits for news until `until`; with deleted, revision() tells when.
    Event wait(Clock::time_point until);
    int64_t revision() const { return deleted_at_; }
    // From another thread (a signal came): the wait under way, or else the
    // next one, returns nothing_yet at once.
    void interrupt();

  private:
    struct Stream;
    void open();
    void close();
    void reopen(Clock::time_point until);
    // Handles one finished operation; true when it is news for wait().
    bool handle(const void *got, Event &news);

    Cluster &cluster_;
    std::string key_;
    int64_t next_revision_;
    int64_t deleted_at_ = 0;
    std::mutex lock_; // held while stream_ changes, and by interrupt()
    std::unique_ptr<Stream> stream_;
    std::atomic<bool> interrupted_{false};
};

#endif
