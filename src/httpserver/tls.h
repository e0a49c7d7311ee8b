// TLS settings of an HTTPS listener: TLS 1.3 only, ALPN "h2" then
// "http/1.1" (the server's order decides), and
// optionally a client certificate that a check must accept.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/encoding.h"

namespace tavrel::httpserver {

struct ClientCertificate {
  std::vector<base::Bytes> chain;  // DER, the client's own certificate first
  base::Bytes ec_point;            // its EC public key as an uncompressed point
};

// Decides whether a client may connect; runs during the handshake on a
// server thread. Returning false or throwing refuses the handshake.
using ClientCheck = std::function<bool(const ClientCertificate&)>;

struct TlsOptions {
  std::string cert_pem;  // the certificate chain, leaf first
  std::string key_pem;   // its private key
  // When set, a client certificate is required (its chain is not verified
  // against any authority: only the check decides). A client without one,
  // with a key that is not an EC key, or that the check refuses or throws
  // on, fails the handshake. A session resumed from a ticket keeps the
  // certificate it was made with, and the check runs again on it (with the
  // client's own certificate as the whole chain); one it refuses is not
  // resumed, and the client goes through a full handshake.
  ClientCheck client_check;
};

// The uncompressed point of an EC public key in a DER certificate; empty for
// other key types or a certificate that does not parse.
base::Bytes CertEcPoint(const base::Bytes& der);

}  // namespace tavrel::httpserver
