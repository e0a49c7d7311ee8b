// A detached reply body whose bytes a connection queues, at most
// BodyStream::kBacklog of them unsent at a time: the stream of both
// protocols' writers.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "httpserver/response.h"

namespace tavrel::httpserver {

class QueuedBody : public BodyStream {
 public:
  // Queues bytes on the connection and runs done once they are out (true)
  // or the connection closed first (false); false, with done not run, when
  // it is closed already.
  using Send = std::function<bool(std::string_view bytes, std::function<void(bool)> done)>;

  // send empty: the reply has no body (HEAD, 204), and writes are dropped.
  // end runs once, from Close or the destructor. stop is the request's.
  QueuedBody(Send send, std::function<void()> end, std::stop_token stop)
      : send_(std::move(send)), end_(std::move(end)), stop_(std::move(stop)), backlog_(std::make_shared<Backlog>()) {}
  ~QueuedBody() override { Close(); }

  bool Write(std::string_view data) override;
  void Close() override;
  std::stop_token stop() const override { return stop_; }

 private:
  struct Backlog {
    std::mutex mu;
    std::condition_variable cv;
    size_t bytes = 0;
    bool gone = false;
  };

  Send send_;
  std::function<void()> end_;
  std::stop_token stop_;
  std::shared_ptr<Backlog> backlog_;
  bool closed_ = false;
};

}  // namespace tavrel::httpserver
