// The hub's DTLS identity: a self-signed ECDSA P-256 certificate whose
// SHA-256 fingerprint goes into every answer (RFC 8122). One is made per
// engine and shared read-only by every session.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct x509_st X509;
typedef struct evp_pkey_st EVP_PKEY;

namespace tavrel::webrtc {

class DtlsCertificate {
 public:
  // A fresh key and certificate (valid from a day ago for 30 days, random
  // serial and common name). Throws tavrel::Error when OpenSSL fails.
  static std::shared_ptr<const DtlsCertificate> Generate();
  ~DtlsCertificate();
  DtlsCertificate(const DtlsCertificate&) = delete;
  DtlsCertificate& operator=(const DtlsCertificate&) = delete;

  X509* certificate() const { return cert_; }
  EVP_PKEY* key() const { return key_; }
  // "sha-256 AB:CD:..." as the a=fingerprint attribute carries it.
  const std::string& fingerprint() const { return fingerprint_; }

 private:
  DtlsCertificate(X509* cert, EVP_PKEY* key, std::string fingerprint);
  X509* cert_;
  EVP_PKEY* key_;
  std::string fingerprint_;
};

// The upper-case, colon-separated digest of a certificate under a hash
// named as SDP names it ("sha-1", "sha-256", "sha-384", "sha-512");
// nullopt for other names.
std::optional<std::string> CertificateDigest(X509* cert, std::string_view hash_name);

}  // namespace tavrel::webrtc
