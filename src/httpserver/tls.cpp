#include "httpserver/tls.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "base/error.h"
#include "httpserver/tls_context.h"

namespace tavrel::httpserver {
namespace {

constexpr unsigned char kAlpn[] = "\x08http/1.1";

base::Bytes EcPoint(EVP_PKEY* key) {
  if (key == nullptr || EVP_PKEY_get_base_id(key) != EVP_PKEY_EC) return {};
  char group[64];
  size_t group_len = 0;
  unsigned char encoded[256];
  size_t encoded_len = 0;
  if (!EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group, &group_len) ||
      !EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, encoded, sizeof encoded, &encoded_len)) {
    return {};
  }
  // The certificate may carry the point compressed; the system compares
  // uncompressed points.
  std::unique_ptr<EC_GROUP, void (*)(EC_GROUP*)> ec_group(EC_GROUP_new_by_curve_name(OBJ_sn2nid(group)),
                                                          EC_GROUP_free);
  if (!ec_group) return {};
  std::unique_ptr<EC_POINT, void (*)(EC_POINT*)> point(EC_POINT_new(ec_group.get()), EC_POINT_free);
  if (!point || !EC_POINT_oct2point(ec_group.get(), point.get(), encoded, encoded_len, nullptr)) return {};
  size_t len = EC_POINT_point2oct(ec_group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, nullptr, 0, nullptr);
  base::Bytes out(len);
  if (len == 0 ||
      EC_POINT_point2oct(ec_group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(), len, nullptr) != len) {
    return {};
  }
  return out;
}

base::Bytes Der(X509* cert) {
  int len = i2d_X509(cert, nullptr);
  if (len <= 0) return {};
  base::Bytes out(size_t(len), 0);
  unsigned char* p = out.data();
  i2d_X509(cert, &p);
  return out;
}

int SelectAlpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in, unsigned inlen,
               void*) {
  unsigned char* selected = nullptr;
  if (SSL_select_next_proto(&selected, outlen, kAlpn, sizeof kAlpn - 1, in, inlen) != OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = selected;
  return SSL_TLSEXT_ERR_OK;
}

// Replaces chain verification: the client's key decides, through the check.
int VerifyClient(X509_STORE_CTX* store, void* arg) {
  const auto& check = *static_cast<const ClientCheck*>(arg);
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  ClientCertificate cert;
  if (leaf != nullptr) cert.ec_point = EcPoint(X509_get0_pubkey(leaf));
  bool ok = false;
  if (!cert.ec_point.empty()) {
    cert.chain.push_back(Der(leaf));
    if (STACK_OF(X509)* chain = X509_STORE_CTX_get0_untrusted(store)) {
      for (int i = 0; i < sk_X509_num(chain); ++i) {
        X509* c = sk_X509_value(chain, i);
        if (c != leaf) cert.chain.push_back(Der(c));
      }
    }
    try {
      ok = check(cert);
    } catch (...) {
      ok = false;
    }
  }
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

[[noreturn]] void ThrowTls(const char* what) {
  ERR_clear_error();
  throw Error(std::string("http: ") + what, "tls.Error");
}

}  // namespace

base::Bytes CertEcPoint(const base::Bytes& der) {
  const unsigned char* p = der.data();
  std::unique_ptr<X509, void (*)(X509*)> cert(d2i_X509(nullptr, &p, long(der.size())), X509_free);
  return cert ? EcPoint(X509_get0_pubkey(cert.get())) : base::Bytes{};
}

base::Bytes PeerEcPoint(SSL* ssl) { return EcPoint(X509_get0_pubkey(SSL_get0_peer_certificate(ssl))); }

TlsContext::TlsContext(const TlsOptions& options)
    : ssl(boost::asio::ssl::context::tls_server), check(options.client_check) {
  SSL_CTX* ctx = ssl.native_handle();
  if (!SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION)) ThrowTls("cannot require TLS 1.3");
  boost::system::error_code ec;
  ssl.use_certificate_chain(boost::asio::buffer(options.cert_pem), ec);
  if (ec) ThrowTls("the TLS certificate does not load");
  ssl.use_private_key(boost::asio::buffer(options.key_pem), boost::asio::ssl::context::pem, ec);
  if (ec || !SSL_CTX_check_private_key(ctx)) ThrowTls("the TLS key does not load or does not match");
  SSL_CTX_set_alpn_select_cb(ctx, SelectAlpn, nullptr);
  // A record in one read, not its header and then its body.
  SSL_CTX_set_read_ahead(ctx, 1);
  if (check) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyClient, &check);
    // A resumed session would skip the check; every connection must pass it.
    SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
    SSL_CTX_set_num_tickets(ctx, 0);
    SSL_CTX_set_options(ctx, SSL_OP_NO_TICKET);
  }
}

}  // namespace tavrel::httpserver
