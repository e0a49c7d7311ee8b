// The ResponseWriter a handler of the server gets, and the BodyStream it
// detaches: both turn what the handler writes into bytes on its connection.
#pragma once

#include <memory>
#include <string>

#include "httpserver/reply_buffer.h"

namespace tavrel::httpserver {

class Connection;

// Used by the handler's thread. Buffers the reply, sends it in chunks once
// the handler flushes, or hands the body to a stream.
class ReplyWriter : public ReplyBuffer {
 public:
  // head: the request was HEAD (the reply tells the length it would have);
  // keep: the connection may serve another request after this one.
  ReplyWriter(std::shared_ptr<Connection> conn, bool head, bool keep);

  bool Flush() override;
  std::unique_ptr<BodyStream> Detach() override;

  // After the handler returned: sends the rest unless a stream took it.
  void Finish();

 private:
  // The head on its first call, then the body written since, as a chunk
  // when the body is streamed.
  std::string Pending();
  // The framing line of the head: the declared length, chunks or none.
  std::string Framing() const;

  std::shared_ptr<Connection> conn_;
  bool keep_;
  bool streams_body_ = false;  // the body goes out chunked
  bool ok_ = true;
};

}  // namespace tavrel::httpserver
