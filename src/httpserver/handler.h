// What the server calls for each request.
#pragma once

#include <cstdint>

#include "httpserver/request.h"
#include "httpserver/response.h"

namespace tavrel::httpserver {

// Shared by every connection of a server; both calls may run on many
// threads at once.
class Handler {
 public:
  virtual ~Handler() = default;
  // Called once the request head is read, before its body: picks the route
  // and returns how many body bytes the request may bring. The server reads
  // the body up to that limit; a longer body makes Request::Body throw.
  virtual uint64_t Prepare(Request& request) const = 0;
  // Answers the request. Runs on the server's I/O thread that read it; may
  // block (after 50 ms the thread's other connections get another thread).
  virtual void Serve(ResponseWriter& w, Request& request) const = 0;
};

}  // namespace tavrel::httpserver
