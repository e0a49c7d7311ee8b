#include "httpserver/h2_reply_writer.h"

#include <future>

#include "httpserver/connection.h"
#include "httpserver/queued_body.h"
#include "httpserver/wire.h"

namespace tavrel::httpserver {

H2ReplyWriter::H2ReplyWriter(std::shared_ptr<Connection> conn, std::shared_ptr<H2Stream> stream)
    : ReplyBuffer(stream->request->method == "HEAD"), conn_(std::move(conn)), stream_(std::move(stream)) {}

H2Reply H2ReplyWriter::Pending(bool end) {
  WriteHeader(200);
  H2Reply r;
  const bool body_allowed = BodyAllowed(status_) && !head_request_;
  if (!started_) {
    started_ = true;
    r.status = status_;
    r.headers = &headers_;
    if (BodyAllowed(status_)) {
      if (length_) {
        r.length = length_;
      } else if (end) {
        r.length = body_.size() + head_length_;
      }
    }
    // A reply with nothing to follow ends with its head.
    r.body = body_allowed && !(end && body_.empty());
  }
  sent_ += body_.size();
  r.bytes = std::move(body_);
  body_.clear();
  r.end = end;
  return r;
}

bool H2ReplyWriter::Flush() {
  if (detached_ || !ok_) return false;
  H2Reply r = Pending(false);
  if (r.status == 0 && r.bytes.empty()) return true;
  auto written = std::make_shared<std::promise<bool>>();
  auto result = written->get_future();
  r.done = [written](bool ok) { written->set_value(ok); };
  if (!conn_->ReplyH2(*stream_, std::move(r))) return ok_ = false;
  return ok_ = result.get();
}

std::unique_ptr<BodyStream> H2ReplyWriter::Detach() {
  if (detached_) return nullptr;
  const bool has_body = BodyAllowed(status_ == 0 ? 200 : status_) && !head_request_;
  conn_->ReplyH2(*stream_, Pending(false));
  detached_ = true;
  QueuedBody::Send send;
  if (has_body) {
    send = [conn = conn_, s = stream_](std::string_view data, std::function<void(bool)> done) {
      return conn->ReplyH2(*s, H2Reply{.bytes = std::string(data), .done = std::move(done)});
    };
  }
  return std::make_unique<QueuedBody>(
      std::move(send), [conn = conn_, s = stream_] { conn->ReplyH2(*s, H2Reply{.end = true}); },
      stream_->stop.get_token());
}

void H2ReplyWriter::Finish() {
  if (detached_) return;
  WriteHeader(200);
  const bool whole = Whole();
  H2Reply r = Pending(true);
  // A body cut short, or failed after its head went out, is reset so the
  // client sees it cut rather than whole.
  if ((r.status == 0 && aborted_) || !whole) {
    r.end = false;
    r.reset = true;
  }
  conn_->ReplyH2(*stream_, std::move(r));
}

}  // namespace tavrel::httpserver
