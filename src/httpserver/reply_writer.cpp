#include "httpserver/reply_writer.h"

#include <algorithm>
#include <future>

#include "httpserver/connection.h"
#include "httpserver/queued_body.h"
#include "httpserver/wire.h"

namespace tavrel::httpserver {

ReplyWriter::ReplyWriter(std::shared_ptr<Connection> conn, bool head, bool keep)
    : ReplyBuffer(head), conn_(std::move(conn)), keep_(keep) {}

std::string ReplyWriter::Pending() {
  WriteHeader(200);
  std::string out;
  if (!started_) {
    started_ = true;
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
  QueuedBody::Send send;
  if (streams_body_) {
    send = [conn = conn_](std::string_view data, std::function<void(bool)> done) {
      return conn->Send(Chunk(data), std::move(done));
    };
  }
  return std::make_unique<QueuedBody>(
      std::move(send),
      [conn = conn_, chunked = streams_body_, keep = keep_] {
        conn->Complete(chunked ? std::string(kLastChunk) : "", keep);
      },
      conn_->StopToken());
}

void ReplyWriter::Finish() {
  if (detached_) return;
  WriteHeader(200);
  // A body cut short of its declared length can only end with the
  // connection, or the client would wait for the rest.
  const bool whole = Whole();
  if (started_ && aborted_) {
    conn_->Complete("", false);
    return;
  }
  if (started_) {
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
