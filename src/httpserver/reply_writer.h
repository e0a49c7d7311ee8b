// The ResponseWriter a handler of the server gets, and the BodyStream it
// detaches: both turn what the handler writes into bytes on its connection.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "httpserver/response.h"

namespace tavrel::httpserver {

class Connection;

// Used by the handler's thread. Buffers the reply, sends it in chunks once
// the handler flushes, or hands the body to a stream.
class ReplyWriter : public ResponseWriter {
 public:
  // head: the request was HEAD (the reply tells the length it would have);
  // keep: the connection may serve another request after this one.
  ReplyWriter(std::shared_ptr<Connection> conn, bool head, bool keep);

  Headers& Header() override { return headers_; }
  void WriteHeader(int status) override;
  void Write(std::string_view data) override;
  bool Flush() override;
  std::unique_ptr<BodyStream> Detach() override;
  void SetLength(uint64_t n) override;
  void Abort() override { aborted_ = true; }

  // After the handler returned: sends the rest unless a stream took it.
  void Finish();
  bool Sent() const { return status_ != 0; }

 private:
  // The head on its first call, then the body written since, as a chunk
  // when the body is streamed.
  std::string Pending();
  // The framing line of the head: the declared length, chunks or none.
  std::string Framing() const;
  // Whether the body reaches its declared length (or has none).
  bool Whole() const;

  std::shared_ptr<Connection> conn_;
  bool head_request_;
  bool keep_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  size_t head_length_ = 0;
  bool streaming_ = false;     // the head went out
  bool streams_body_ = false;  // the body goes out chunked
  std::optional<uint64_t> length_;  // the body's declared length
  uint64_t sent_ = 0;               // body bytes sent under a declared length
  bool aborted_ = false;
  bool detached_ = false;
  bool ok_ = true;
};

}  // namespace tavrel::httpserver
