// The ResponseWriter a handler of the server gets, and the BodyStream it
// detaches: both turn what the handler writes into bytes on its connection.
#pragma once

#include <memory>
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

  // After the handler returned: sends the rest unless a stream took it.
  void Finish();
  bool Sent() const { return status_ != 0; }

 private:
  // The head on its first call, then the body written since, as a chunk
  // when the body is streamed.
  std::string Pending();

  std::shared_ptr<Connection> conn_;
  bool head_request_;
  bool keep_;
  Headers headers_;
  int status_ = 0;
  std::string body_;
  size_t head_length_ = 0;
  bool streaming_ = false;     // the head went out
  bool streams_body_ = false;  // the body goes out chunked
  bool detached_ = false;
  bool ok_ = true;
};

}  // namespace tavrel::httpserver
