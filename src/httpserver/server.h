// An HTTP/1.1 server on one listening socket, with or without TLS.
//
// Each connection is served on a thread of its own with blocking I/O, and
// its handlers run there, so a handler may block without holding up other
// connections. A watcher shuts down connections past a time-out (up to
// 100 ms late). Limits, as a
// home hub's listeners use them: the request head must arrive within the
// header time-out, the whole request within the read time-out, a kept-alive
// connection is closed after the idle time-out, request heads are at most
// max_header_bytes (larger ones get 431), and there is no write time-out.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/encoding.h"
#include "base/error.h"
#include "httpserver/handler.h"
#include "httpserver/listener.h"
#include "httpserver/tls.h"

namespace tavrel::httpserver {

struct ServerOptions {
  std::chrono::milliseconds read_header_timeout{10'000};
  std::chrono::milliseconds read_timeout{60'000};
  std::chrono::milliseconds idle_timeout{120'000};  // 0: never
  size_t max_header_bytes = 16'384;
  // Connections served at once; more are closed as they arrive, so a peer
  // cannot make the hub start threads without bound.
  size_t max_connections = 256;
  std::optional<TlsOptions> tls;  // none: plain HTTP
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

  // Serves the listener until Shutdown or Close, accepting on the calling
  // thread; returns once every connection is gone. Throws the
  // accept error that ended serving otherwise. Call at most once; after
  // Close it returns at once.
  void Serve(Listener listener);

  // Stops accepting, closes idle connections, lets requests in flight
  // finish within grace and then closes whatever is left. True when all
  // finished in time. Any thread.
  bool Shutdown(std::chrono::milliseconds grace);
  // Stops accepting and closes every connection now. Any thread.
  void Close();

  // Closes every open connection that pick selects (pick runs under the
  // server's lock: it must not block or call the server). Returns how many.
  size_t CloseConnections(const std::function<bool(const ConnectionInfo&)>& pick);

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavrel::httpserver
