#include "httpserver/reply_writer.h"

#include <algorithm>
#include <condition_variable>
#include <future>
#include <mutex>

#include "httpserver/connection.h"
#include "httpserver/wire.h"

namespace tavrel::httpserver {
namespace {

// A detached body: chunks queued on the connection, at most kBacklog bytes
// unsent at a time.
class ReplyStream : public BodyStream {
 public:
  ReplyStream(std::shared_ptr<Connection> conn, bool chunked, bool keep)
      : conn_(std::move(conn)), chunked_(chunked), keep_(keep), stop_(conn_->StopToken()),
        backlog_(std::make_shared<Backlog>()) {}
  ~ReplyStream() override { Close(); }

  bool Write(std::string_view data) override {
    if (closed_) return false;
    std::unique_lock lock(backlog_->mu);
    backlog_->cv.wait(lock, [&] { return backlog_->gone || backlog_->bytes <= kBacklog; });
    if (backlog_->gone) return false;
    if (!chunked_ || data.empty()) return true;
    backlog_->bytes += data.size();
    lock.unlock();
    bool queued = conn_->Send(Chunk(data), [b = backlog_, n = data.size()](bool ok) {
      std::lock_guard lock(b->mu);
      b->bytes -= n;
      if (!ok) b->gone = true;
      b->cv.notify_all();
    });
    if (queued) return true;
    lock.lock();
    backlog_->gone = true;
    return false;
  }

  void Close() override {
    if (std::exchange(closed_, true)) return;
    conn_->Complete(chunked_ ? std::string(kLastChunk) : "", keep_);
  }

  std::stop_token stop() const override { return stop_; }

 private:
  struct Backlog {
    std::mutex mu;
    std::condition_variable cv;
    size_t bytes = 0;
    bool gone = false;
  };

  std::shared_ptr<Connection> conn_;
  bool chunked_;
  bool keep_;
  std::stop_token stop_;
  std::shared_ptr<Backlog> backlog_;
  bool closed_ = false;
};

}  // namespace

ReplyWriter::ReplyWriter(std::shared_ptr<Connection> conn, bool head, bool keep)
    : conn_(std::move(conn)), head_request_(head), keep_(keep) {
  // The router's two and a content type, in one allocation.
  headers_.Reserve(4);
}

void ReplyWriter::WriteHeader(int status) {
  if (status_ != 0) return;
  status_ = (status < 100 || status > 999) ? 500 : status;
}

void ReplyWriter::SetLength(uint64_t n) {
  if (!streaming_ && !detached_) length_ = n;
}

void ReplyWriter::Write(std::string_view data) {
  WriteHeader(200);
  if (detached_ || !BodyAllowed(status_)) return;
  if (length_) {
    // Never more than declared: the length went out in the head.
    const uint64_t room = *length_ - std::min<uint64_t>(*length_, sent_ + body_.size());
    data = data.substr(0, std::min<uint64_t>(room, data.size()));
  }
  if (head_request_) {
    head_length_ += data.size();  // a HEAD reply tells the length it would have
  } else {
    body_.append(data);
  }
}

std::string ReplyWriter::Pending() {
  WriteHeader(200);
  std::string out;
  if (!streaming_) {
    streaming_ = true;
    streams_body_ = !head_request_ && BodyAllowed(status_) && !length_;
    out = Head(status_, headers_, Framing(), !keep_);
  }
  if (streams_body_) out += Chunk(body_);
  if (length_ && !head_request_) {
    sent_ += body_.size();
    out += body_;
  }
  body_.clear();
  return out;
}

std::string ReplyWriter::Framing() const {
  if (!BodyAllowed(status_)) return "";
  if (length_) return "Content-Length: " + std::to_string(*length_) + "\r\n";
  if (streams_body_) return "Transfer-Encoding: chunked\r\n";
  return "";
}

bool ReplyWriter::Whole() const {
  return !length_ || head_request_ || !BodyAllowed(status_) || sent_ + body_.size() == *length_;
}

bool ReplyWriter::Flush() {
  if (detached_ || !ok_) return false;
  std::string out = Pending();
  if (out.empty()) return true;
  auto written = std::make_shared<std::promise<bool>>();
  auto result = written->get_future();
  if (!conn_->Send(std::move(out), [written](bool ok) { written->set_value(ok); })) return ok_ = false;
  return ok_ = result.get();
}

std::unique_ptr<BodyStream> ReplyWriter::Detach() {
  if (detached_) return nullptr;
  std::string out = Pending();
  detached_ = true;
  if (!out.empty()) conn_->Send(std::move(out), nullptr);
  return std::make_unique<ReplyStream>(conn_, streams_body_, keep_);
}

void ReplyWriter::Finish() {
  if (detached_) return;
  WriteHeader(200);
  // A body cut short of its declared length can only end with the
  // connection, or the client would wait for the rest.
  const bool whole = Whole();
  if (streaming_ && aborted_) {
    conn_->Complete("", false);
    return;
  }
  if (streaming_) {
    std::string out = Pending();
    if (streams_body_) out += kLastChunk;
    conn_->Complete(std::move(out), keep_ && ok_ && whole);
    return;
  }
  // The whole reply in one buffer, which goes out in one write.
  char line[40];
  std::string_view framing;
  if (BodyAllowed(status_)) framing = LengthLine(length_ ? *length_ : body_.size() + head_length_, line);
  std::string out;
  out.reserve(256 + body_.size());
  AppendHead(out, status_, headers_, framing, !keep_ || !whole);
  out += body_;
  conn_->Complete(std::move(out), keep_ && whole);
}

}  // namespace tavrel::httpserver
