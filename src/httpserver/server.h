// An HTTP/1.1 server on one listening socket, with or without TLS; over TLS
// it offers HTTP/2 first (ALPN "h2"), whose streams run the same handlers
// under the same limits (see H2Session for the protocol's own).
//
// A few I/O threads accept, do the TLS handshakes, read request heads and
// bodies and keep idle connections, with no thread per connection; each
// thread runs an event loop (EventLoop) in which a socket is registered once
// and costs no system call to wait on. A
// complete request's handler runs on the I/O thread that read it, and the
// thread writes the reply at once (no hand-over, no wake-up). When handlers
// hold every thread of an I/O context for 50 ms, the context gets another
// thread from a bounded budget of handler threads, so a handler may block
// and hold up the other connections of its thread only that long. A handler that streams a long reply
// can detach its body (ResponseWriter::Detach) and give its thread back.
// Each request carries a stop token that fires when its client goes or the
// server shuts down.
//
// Limits, as a home hub's listeners use them: the request head must arrive
// within the header time-out, the whole request within the read time-out, a
// kept-alive connection is closed after the idle time-out, request heads are
// at most max_header_bytes (larger ones get 431), a connection buffers at
// most 16 KiB beyond that (a chunk-size line with its extensions, a
// trailer), chunk extensions and trailers count against the route's body
// limit, and there is no write time-out: a reply may take as long as its
// reader reads, but one whose reader takes none of it for the idle
// time-out (a TCP window held at zero closes the connection; over HTTP/2,
// a stream's window loses the stream, the connection's the connection)
// holds its memory no longer. One peer address holds at most
// max_connections_per_address connections; past max_connections a new
// connection takes the place of one that is still in its handshake or
// without a request in flight, from the address with the most connections,
// oldest first, and of one with a client certificate only when no other is
// left, so no host on the network can lock the owner's device out. Once
// most of a crowd of connections has gone, the heap memory they freed is
// given back to the system (HeapTrimmer).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/encoding.h"
#include "base/error.h"
#include "httpserver/handler.h"
#include "httpserver/listener.h"
#include "httpserver/tls.h"

namespace tavrel::httpserver {

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds read_timeout{60'000};
  // Also how long a reply may wait for its reader to take any of it; 0: never.
  std::chrono::milliseconds idle_timeout{120'000};
  size_t max_header_bytes = 16'384;
  // Open connections in all; a home hub's apps, browsers and cameras need
  // far fewer, and each idle one costs some kilobytes.
  size_t max_connections = 1024;
  // Open connections from one IP address (Unix-socket peers are not
  // counted): a phone or browser keeps a handful.
  size_t max_connections_per_address = 32;
  std::optional<TlsOptions> tls;  // none: plain HTTP
  // Threads started beyond the I/O threads as blocking handlers need them;
  // past this many, a blocking handler holds up the I/O of its thread.
  size_t handler_threads = 64;
  // Threads that do the network I/O (the one calling Serve among them);
  // 0: one per core, at most 4.
  size_t io_threads = 0;
  // Starts the server's threads; empty: std::thread. Tests inject failures.
  std::function<std::thread(std::function<void()>)> start_thread{};
};

// What a connection shows to CloseConnections.
struct ConnectionInfo {
  std::string remote;     // "ip:port"; "" for other sockets
  base::Bytes client_key; // the client certificate's EC point, empty without
};

class Server {
 public:
  // Throws Error when the TLS certificate or key do not load.
  Server(std::shared_ptr<const Handler> handler, ServerOptions options);
  // Closes the server and waits for Serve to return.
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Serves the listener until Shutdown or Close, the calling thread being
  // one of the I/O threads; returns once every connection is gone and every
  // handler has returned. Throws the accept error that ended serving
  // otherwise, or Error "http: cannot start a server thread" when an I/O
  // thread does not start (the listener is closed then). A handler thread
  // that does not start is logged and the handler runs anyway. Call at most
  // once; after Close it returns at once.
  void Serve(Listener listener);

  // Stops accepting, closes idle connections, fires the stop tokens of the
  // requests in flight, lets them finish within grace and then closes
  // whatever is left. True when all finished in time. Any thread.
  bool Shutdown(std::chrono::milliseconds grace);
  // Stops accepting and closes every connection now. Any thread.
  void Close();

  // Closes every open connection that pick selects (pick runs under the
  // server's lock: it must not block or call the server). Returns how many.
  // An HTTP/2 connection writes what its handlers replied and GOAWAY first,
  // so a handler may close its own caller's connection after its reply.
  size_t CloseConnections(const std::function<bool(const ConnectionInfo&)>& pick);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::httpserver
