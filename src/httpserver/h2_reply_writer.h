// The ResponseWriter a handler gets for a request on an HTTP/2 stream: what
// it writes goes to the stream as HEADERS and DATA frames, with the same
// status, fields and body bytes the HTTP/1.1 writer would send, and the
// framing the protocol has instead of chunks and "Connection: close" (a
// length when the whole body is known, the stream's end, or a reset when
// the body is cut).
#pragma once

#include <memory>
#include <string>

#include "httpserver/h2_session.h"
#include "httpserver/reply_buffer.h"

namespace tavrel::httpserver {

class Connection;

// Used by the handler's thread.
class H2ReplyWriter : public ReplyBuffer {
 public:
  H2ReplyWriter(std::shared_ptr<Connection> conn, std::shared_ptr<H2Stream> stream);

  bool Flush() override;
  std::unique_ptr<BodyStream> Detach() override;

  // After the handler returned: sends the rest unless a stream took it.
  void Finish();

 private:
  // The head on the first call, then the body written since; end: the
  // body is complete with it.
  H2Reply Pending(bool end);

  std::shared_ptr<Connection> conn_;
  std::shared_ptr<H2Stream> stream_;
  bool ok_ = true;
};

}  // namespace tavrel::httpserver
