// Keeps the participant's lease alive from a thread of its own, so that the
// lease lives through every step, the calls that fail over included.
#ifndef FLOCKGATE_ETCD_KEEPALIVE_H
#define FLOCKGATE_ETCD_KEEPALIVE_H

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <pthread.h>

#include "cluster.h"
#include "stream.h"
#include "wake.h"

// Its news (wake_on_news()): the renewals left a member (the watch may be
// on it too), or found the lease gone.
class KeepAlive final : public NewsSource {
  public:
    KeepAlive(Cluster &cluster, int64_t lease, int64_t ttl);
    ~KeepAlive(); // stops the thread
    KeepAlive(const KeepAlive &) = delete;
    KeepAlive &operator=(const KeepAlive &) = delete;

    // The thread runs. Without it the lease lasts one TTL, no more.
    bool started() const { return started_; }
    // The cluster said the lease is gone: its keys are gone with it.
    bool lease_gone() const { return gone_.load(); }
    // From then on (nullptr: no longer), this wait is woken when the
    // renewals leave a member and when the lease is found gone; at once if
    // it is gone already.
    void wake_on_news(Wakeable *wait) override;

  private:
    // One renewal stream on one member, kept open across renewals: a
    // renewal is then one small message each way, where a stream per
    // renewal costs a call set-up on both sides, which counts when a
    // thousand participants wait on the same members.
    using RenewalStream =
        Stream<etcdserverpb::LeaseKeepAliveRequest, etcdserverpb::LeaseKeepAliveResponse>;
    void run();
    bool renew_once();
    void open();
    void close();
    // Runs the stream's queue until every operation started so far has
    // finished, or `until`; false on a timeout or a failed operation.
    bool settle(Clock::time_point until);
    void wake_waiting();

    Cluster &cluster_;
    int64_t lease_;
    std::chrono::milliseconds interval_;
    std::atomic<bool> gone_{false};
    Clock::time_point unknown_since_;       // since when renewals find no lease
    std::unique_ptr<RenewalStream> stream_; // used by the thread; set and reset under lock_
    std::mutex lock_;
    std::condition_variable wake_;
    Wakeable *waking_ = nullptr;
    bool stop_ = false;
    pthread_t thread_{};
    bool started_ = false;
};

#endif
