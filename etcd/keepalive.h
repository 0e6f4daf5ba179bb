// Keeps the participant's lease alive from a thread of its own, so that the
// lease lives through every step, the calls that fail over included.
#ifndef FLOCKGATE_ETCD_KEEPALIVE_H
#define FLOCKGATE_ETCD_KEEPALIVE_H

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "cluster.h"

class KeepAlive {
  public:
    KeepAlive(Cluster &cluster, int64_t lease, int64_t ttl);
    ~KeepAlive(); // stops the thread
    KeepAlive(const KeepAlive &) = delete;
    KeepAlive &operator=(const KeepAlive &) = delete;

    // The cluster said the lease is gone: its keys are gone with it.
    bool lease_gone() const { return gone_.load(); }

  private:
    void run();
    bool renew_once();

    Cluster &cluster_;
    int64_t lease_;
    std::chrono::milliseconds interval_;
    std::atomic<bool> gone_{false};
    std::mutex lock_;
    std::condition_variable wake_;
    bool stop_ = false;
    std::thread thread_;
};

#endif
