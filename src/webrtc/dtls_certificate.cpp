#include "webrtc/dtls_certificate.h"

#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <cctype>

#include "base/encoding.h"
#include "base/error.h"
#include "base/ids.h"
#include "base/text.h"

namespace tavrel::webrtc {
namespace {

[[noreturn]] void Fail(const char* what) { throw tavrel::Error(std::string("tavrel: dtls certificate: ") + what, "dtls"); }

const EVP_MD* DigestByName(std::string_view name) {
  const std::string lower = base::Lower(name);
  if (lower == "sha-1") return EVP_sha1();
  if (lower == "sha-256") return EVP_sha256();
  if (lower == "sha-384") return EVP_sha384();
  if (lower == "sha-512") return EVP_sha512();
  return nullptr;
}

}  // namespace

std::optional<std::string> CertificateDigest(X509* cert, std::string_view hash_name) {
  const EVP_MD* md = DigestByName(hash_name);
  if (!md) return std::nullopt;
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert, md, digest, &len) != 1) return std::nullopt;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    if (i) out += ':';
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

std::shared_ptr<const DtlsCertificate> DtlsCertificate::Generate() {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
  std::unique_ptr<X509, decltype(&X509_free)> cert(X509_new(), X509_free);
  if (!key || !cert) Fail("key generation failed");

  auto serial_bytes = base::RandomBytes(8);
  serial_bytes[0] &= 0x7F;
  BIGNUM* serial = BN_bin2bn(serial_bytes.data(), static_cast<int>(serial_bytes.size()), nullptr);
  bool ok = serial && BN_to_ASN1_INTEGER(serial, X509_get_serialNumber(cert.get())) != nullptr;
  BN_free(serial);
  std::string name = "tavrel-" + base::HexEncode(base::RandomBytes(4));
  X509_NAME* subject = X509_get_subject_name(cert.get());
  ok = ok && X509_set_version(cert.get(), 2) == 1 &&
       X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(name.c_str()),
                                  -1, -1, 0) == 1 &&
       X509_set_issuer_name(cert.get(), subject) == 1 && X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400) &&
       X509_gmtime_adj(X509_getm_notAfter(cert.get()), 30L * 86400) && X509_set_pubkey(cert.get(), key.get()) == 1 &&
       X509_sign(cert.get(), key.get(), EVP_sha256()) > 0;
  if (!ok) Fail("signing failed");
  auto digest = CertificateDigest(cert.get(), "sha-256");
  if (!digest) Fail("digest failed");
  return std::shared_ptr<const DtlsCertificate>(
      new DtlsCertificate(cert.release(), key.release(), "sha-256 " + *digest));
}

DtlsCertificate::DtlsCertificate(X509* cert, EVP_PKEY* key, std::string fingerprint)
    : cert_(cert), key_(key), fingerprint_(std::move(fingerprint)) {}

DtlsCertificate::~DtlsCertificate() {
  X509_free(cert_);
  EVP_PKEY_free(key_);
}

}  // namespace tavrel::webrtc
