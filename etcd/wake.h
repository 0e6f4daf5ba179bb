// Waking a waiting thread from another one, for news: a signal came, or
// the renewals left a member or found the lease gone. The services that
// have the news (interrupts.h, keepalive.h) know only this, not who waits.
#ifndef FLOCKGATE_ETCD_WAKE_H
#define FLOCKGATE_ETCD_WAKE_H

// A wait that another thread may end early.
class Wakeable {
  public:
    // From any thread: the wait under way, or else the next one, ends at
    // once.
    virtual void wake() = 0;

  protected:
    ~Wakeable() = default; // not deleted through this
};

// A service whose news wakes one wait at a time.
class NewsSource {
  public:
    // From then on (nullptr: no longer), the news wakes this wait; at once
    // where it came already.
    virtual void wake_on_news(Wakeable *wait) = 0;

  protected:
    ~NewsSource() = default; // not deleted through this
};

// While one lives, the source's news wakes the wait.
class WakeOnNews {
  public:
    WakeOnNews(NewsSource &source, Wakeable &wait);
    ~WakeOnNews();
    WakeOnNews(const WakeOnNews &) = delete;
    WakeOnNews &operator=(const WakeOnNews &) = delete;

  private:
    NewsSource &source_;
};

#endif
