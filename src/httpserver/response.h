// The reply side of one request, as handlers use it.
#pragma once

#include <string_view>

#include "httpserver/headers.h"

namespace tavrel::httpserver {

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
  // chunked reply). False when the client is gone.
  virtual bool Flush() = 0;
};

}  // namespace tavrel::httpserver
