// An HTTP/2 load client for bench_http, over libnghttp2's client session:
// connections over TLS (its context offers "h2", with a client certificate
// when it has one), each on a thread of its own keeping a number of
// GET /v1/status streams in flight. h2load offers no client certificate,
// so both servers get this client alike.
#pragma once

#include <openssl/types.h>

namespace tavrel::bench {

struct H2Figures {
  double rps = 0;
  double p99_ms = 0;  // from start of a request to its last byte
  long failed = 0;    // connections that failed, and non-200 replies
};

// connections connections to 127.0.0.1:port for seconds, each with
// streams requests in flight.
H2Figures H2Load(SSL_CTX* ctx, int port, int connections, int streams, int seconds);

// On an open TLS connection that chose h2: the preface and one request,
// until its whole reply came. The connection then stays as the server
// left it, idle. False when it fails.
bool H2GetOnce(SSL* ssl);

}  // namespace tavrel::bench
