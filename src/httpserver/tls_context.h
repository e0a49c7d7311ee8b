// The OpenSSL side of TlsOptions, for the server's own use.
#pragma once

#include <memory>

#include <boost/asio/ssl/context.hpp>

#include "httpserver/tls.h"

namespace tavrel::httpserver {

struct TlsContext {
  explicit TlsContext(const TlsOptions& options);
  boost::asio::ssl::context ssl;
  ClientCheck check;  // read by the handshake through a pointer: never moved
};

// The client certificate of a finished handshake: its EC point, or empty.
base::Bytes PeerEcPoint(SSL* ssl);

}  // namespace tavrel::httpserver
