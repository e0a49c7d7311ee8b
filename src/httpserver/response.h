// The reply side of one request, as handlers use it.
#pragma once

#include <cstdint>
#include <memory>
#include <stop_token>
#include <string_view>

#include "httpserver/headers.h"

namespace tavrel::httpserver {

// The rest of a reply's body, written after the handler returned from a task
// of the caller's own, so a long stream (events, a download) holds no server
// thread while it waits for data. Any one thread at a time may use it.
class BodyStream {
 public:
  // Bytes a stream may have waiting to be sent before Write waits.
  static constexpr size_t kBacklog = 1 << 20;

  virtual ~BodyStream() = default;  // ends the body as Close does

  // Queues body bytes. Waits while more than kBacklog bytes are unsent.
  // False once the client is gone or the server stopped (the bytes are
  // dropped); stop() has fired then.
  virtual bool Write(std::string_view data) = 0;
  // Ends the body; the connection goes on to its next request. Later
  // writes fail.
  virtual void Close() = 0;
  // Fires when the client goes or the server shuts down.
  virtual std::stop_token stop() const = 0;
};

// Used by the one thread that serves the request. The status and headers go
// out with the first Flush or when the handler returns; a handler that sends
// nothing answers 200 with an empty body.
class ResponseWriter {
 public:
  virtual ~ResponseWriter() = default;

  // The reply headers; changes after the status went out have no effect.
  virtual Headers& Header() = 0;
  // Sets the status; only the first call counts.
  virtual void WriteHeader(int status) = 0;
  // Appends body bytes; sets status 200 first when none was set.
  virtual void Write(std::string_view data) = 0;
  // Sends everything written so far to the client at once (a streamed,
  // chunked reply), waiting until it is out. False when the client is gone.
  virtual bool Flush() = 0;
  // Sends the status (200 when none was set), the headers and what was
  // written so far, and hands the rest of the body to the returned stream;
  // the writer is done with. Nothing when this writer cannot stream that
  // way (the handler then writes and flushes as usual).
  virtual std::unique_ptr<BodyStream> Detach() { return nullptr; }
  // Before anything was flushed: the body will be exactly n bytes, written
  // through Write and Flush. The server then frames it with its length
  // instead of chunks, a HEAD reply tells n without a body, and a body that
  // ends short of n closes the connection so the client sees it cut.
  virtual void SetLength(uint64_t n) { (void)n; }
  // The body failed after its status went out: the connection closes
  // without the body's proper end, so the client sees it cut rather than
  // whole. Before the status went out, answer an error instead.
  virtual void Abort() {}
};

}  // namespace tavrel::httpserver
