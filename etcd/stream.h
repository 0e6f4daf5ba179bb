// One bidirectional gRPC stream on one member, driven through a completion
// queue of its own, so that closing it can drain every operation still
// under way and the queue can go with it.
#ifndef FLOCKGATE_ETCD_STREAM_H
#define FLOCKGATE_ETCD_STREAM_H

#include <grpcpp/alarm.h>

#include <memory>
#include <mutex>

#include "cluster.h"

// What opening a stream may take, a token included, when no wait says: the
// renewal thread must not hold up the participant's end.
constexpr auto stream_open_budget = std::chrono::milliseconds(500);
// After a stream failed, the next one goes to the next member: not in a
// spin, but soon. A watch waits for the release, so its pause is short; a
// renewal has a third of the TTL to get through, so it leaves the members
// more room.
constexpr auto watch_retry_pause = std::chrono::milliseconds(50);
constexpr auto renewal_retry_pause = std::chrono::milliseconds(200);

// All of a stream that does not depend on its messages.
class StreamQueue {
  public:
    enum class Done {
        started,
        written,
        read,
        finished,
        timeout, // `until` came
        woken,   // by wake()
        failed,  // an operation failed: the stream is over
    };
    StreamQueue(const StreamQueue &) = delete;
    StreamQueue &operator=(const StreamQueue &) = delete;

    const Cluster::StreamSite &site() const { return site_; }
    // Operations started and not yet finished.
    int pending() const { return pending_; }
    // Waits for the next operation to finish, until `until`.
    Done next(Clock::time_point until);
    // From any thread: the next() under way, or else the next one, returns
    // woken. Nothing once the stream closes.
    void wake();
    // From any thread: every operation under way ends now, failed.
    void cancel() { context_.TryCancel(); }

  protected:
    // The stream's member is chosen here; each operation has its own limit.
    StreamQueue(Cluster &cluster, Clock::time_point until)
        : site_(cluster.open_stream(context_, until)) {}
    ~StreamQueue() = default;
    static void *tag(Done done);
    // Closing: cancels, then waits out what is under way (the caller then
    // asks for the status), then the status and the queue.
    void begin_close();
    grpc::Status end_close();

    grpc::ClientContext context_;
    grpc::CompletionQueue queue_;
    grpc::Status status_;
    int pending_ = 0; // the stream's own operations, not the alarm
    bool closed_ = false;

  private:
    void drain();

    Cluster::StreamSite site_;
    std::mutex lock_; // for the alarm, which other threads set
    grpc::Alarm alarm_;
    bool alarm_set_ = false;
};

template <class Request, class Response> class Stream : public StreamQueue {
  public:
    using Rpc = grpc::ClientAsyncReaderWriter<Request, Response>;
    // Opens the stream on the member in use: prepare(stubs, context, queue)
    // gives the call, which is started here.
    template <class Prepare>
    Stream(Cluster &cluster, Clock::time_point until, const Prepare &prepare)
        : StreamQueue(cluster, until), rpc_(prepare(*site().stubs, &context_, &queue_)) {
        rpc_->StartCall(tag(Done::started));
        ++pending_;
    }
    ~Stream() { close(); }
    Stream(const Stream &) = delete;
    Stream &operator=(const Stream &) = delete;

    // What write() sends, and what the last read() got.
    Request &request() { return request_; }
    const Response &response() const { return response_; }
    void write() {
        rpc_->Write(request_, tag(Done::written));
        ++pending_;
    }
    void read() {
        rpc_->Read(&response_, tag(Done::read));
        ++pending_;
    }
    // How the stream ended; the stream is done with after it.
    grpc::Status close() {
        if (closed_) {
            return status_;
        }
        begin_close();
        rpc_->Finish(&status_, tag(Done::finished));
        ++pending_;
        return end_close();
    }

  private:
    std::unique_ptr<Rpc> rpc_;
    Request request_;
    Response response_;
};

#endif
