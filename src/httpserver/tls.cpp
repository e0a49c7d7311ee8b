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

// Ours first: a client offering both gets HTTP/2.
constexpr unsigned char kAlpn[] = "\x02h2\x08http/1.1";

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
  // OpenSSL checked the point on the curve when it read the key: one
  // already uncompressed is the system's form as it is. Making the group
  // to convert one costs more than the rest of a client's check.
  if (encoded_len > 0 && encoded[0] == POINT_CONVERSION_UNCOMPRESSED) {
    return base::Bytes(encoded, encoded + encoded_len);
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

// Whether the check accepts a client certificate (leaf) with the rest of
// its chain (may be null).
bool Accepts(const ClientCheck& check, X509* leaf, STACK_OF(X509) * chain) {
  ClientCertificate cert;
  if (leaf != nullptr) cert.ec_point = EcPoint(X509_get0_pubkey(leaf));
  if (cert.ec_point.empty()) return false;
  cert.chain.push_back(Der(leaf));
  for (int i = 0; chain != nullptr && i < sk_X509_num(chain); ++i) {
    X509* c = sk_X509_value(chain, i);
    if (c != leaf) cert.chain.push_back(Der(c));
  }
  try {
    return check(cert);
  } catch (...) {
    return false;
  }
}

// Replaces chain verification: the client's key decides, through the check.
int VerifyClient(X509_STORE_CTX* store, void* arg) {
  bool ok = Accepts(*static_cast<const ClientCheck*>(arg), X509_STORE_CTX_get0_cert(store),
                    X509_STORE_CTX_get0_untrusted(store));
  if (!ok) X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
  return ok ? 1 : 0;
}

// A resumed session brings no certificate: the check runs again on the one
// the session was made with, and a session it now refuses (a key that was
// removed) is not resumed, so the client must pass a full handshake.
SSL_TICKET_RETURN ResumeChecked(SSL*, SSL_SESSION* session, const unsigned char*, size_t, SSL_TICKET_STATUS status,
                                void* arg) {
  switch (status) {
    case SSL_TICKET_SUCCESS:
    case SSL_TICKET_SUCCESS_RENEW: break;
    case SSL_TICKET_FATAL_ERR_MALLOC:
    case SSL_TICKET_FATAL_ERR_OTHER: return SSL_TICKET_RETURN_ABORT;
    default: return SSL_TICKET_RETURN_IGNORE_RENEW;
  }
  if (!Accepts(*static_cast<const ClientCheck*>(arg), SSL_SESSION_get0_peer(session), nullptr)) {
    return SSL_TICKET_RETURN_IGNORE;
  }
  return status == SSL_TICKET_SUCCESS_RENEW ? SSL_TICKET_RETURN_USE_RENEW : SSL_TICKET_RETURN_USE;
}

constexpr unsigned char kSessionContext[] = "tavrel-https";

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
  // Sessions resume from tickets the client keeps, under a key of this
  // context's own that lives in memory only: the server holds no session
  // table a crowd of clients could grow.
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1);
  if (check) {
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    SSL_CTX_set_cert_verify_callback(ctx, VerifyClient, &check);
    SSL_CTX_set_session_ticket_cb(ctx, nullptr, ResumeChecked, &check);
  }
}

}  // namespace tavrel::httpserver
