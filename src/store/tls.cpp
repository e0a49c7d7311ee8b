// The hub's self-signed TLS certificate, tls.crt and tls.key.
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <time.h>

#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/log.h"
#include "store/keyfile_lock.h"
#include "store/secure.h"
#include "store/store.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

[[noreturn]] void Fail(std::string_view what) { throw Error("store: tls: " + std::string(what)); }

void Check(int ok, std::string_view what) {
  if (ok != 1) Fail(what);
}

BioPtr MemBio(std::string_view text) {
  BioPtr bio(BIO_new_mem_buf(text.data(), static_cast<int>(text.size())));
  if (!bio) Fail("out of memory");
  return bio;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

std::string CommonName(X509* cert) {
  X509_NAME* name = X509_get_subject_name(cert);
  int idx = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
  if (idx < 0) return {};
  ASN1_STRING* s = X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, idx));
  return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)), static_cast<size_t>(ASN1_STRING_length(s)));
}

int64_t NotAfterMs(X509* cert) {
  struct tm tm {};
  if (ASN1_TIME_to_tm(X509_get0_notAfter(cert), &tm) != 1) return 0;
  return static_cast<int64_t>(timegm(&tm)) * 1000;
}

// Parses a stored pair; nullopt when either text is no certificate or key,
// or the key is not the certificate's.
std::optional<TlsCertificate> Parse(std::string cert_pem, std::string key_pem) {
  X509Ptr cert(PEM_read_bio_X509(MemBio(cert_pem).get(), nullptr, nullptr, nullptr));
  KeyPtr key(PEM_read_bio_PrivateKey(MemBio(key_pem).get(), nullptr, nullptr, nullptr));
  if (!cert || !key || X509_check_private_key(cert.get(), key.get()) != 1) return std::nullopt;
  TlsCertificate out;
  int n = i2d_X509(cert.get(), nullptr);
  if (n <= 0) return std::nullopt;
  out.cert_der.resize(static_cast<size_t>(n));
  uint8_t* p = out.cert_der.data();
  i2d_X509(cert.get(), &p);
  out.common_name = CommonName(cert.get());
  out.not_after_ms = NotAfterMs(cert.get());
  out.cert_pem = std::move(cert_pem);
  out.key_pem = std::move(key_pem);
  return out;
}

void AddExtension(X509* cert, int nid, const char* value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  ExtPtr ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value));
  if (!ext) Fail("extension");
  Check(X509_add_ext(cert, ext.get(), -1), "add extension");
}

// Ten calendar years after now, as the calendar reads in UTC.
time_t TenYearsAfter(time_t now) {
  struct tm tm {};
  gmtime_r(&now, &tm);
  tm.tm_year += 10;
  return timegm(&tm);
}

std::pair<std::string, std::string> MakePem(std::string_view name) {
  if (name.empty() || name.size() > 64) Fail("certificate name must be 1 to 64 characters");
  KeyPtr key(EVP_EC_gen("P-256"));
  if (!key) Fail("key generation");
  X509Ptr cert(X509_new());
  if (!cert) Fail("out of memory");
  Check(X509_set_version(cert.get(), X509_VERSION_3), "version");

  BnPtr serial(BN_new());
  if (!serial) Fail("out of memory");
  Check(BN_rand(serial.get(), 126, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY), "serial");
  if (BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr) Fail("serial");

  X509_NAME* subject = X509_get_subject_name(cert.get());
  Check(X509_NAME_add_entry_by_NID(subject, NID_commonName, MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(name.data()), static_cast<int>(name.size()),
                                   -1, 0),
        "subject");
  Check(X509_set_issuer_name(cert.get(), subject), "issuer");

  time_t now = time(nullptr);
  if (ASN1_TIME_set(X509_getm_notBefore(cert.get()), now - 3600) == nullptr ||
      ASN1_TIME_set(X509_getm_notAfter(cert.get()), TenYearsAfter(now)) == nullptr) {
    Fail("validity");
  }
  Check(X509_set_pubkey(cert.get(), key.get()), "public key");

  std::string san = "DNS:" + std::string(name) + ".tavrel.local";
  AddExtension(cert.get(), NID_subject_alt_name, san.c_str());
  AddExtension(cert.get(), NID_key_usage, "critical,digitalSignature");
  AddExtension(cert.get(), NID_ext_key_usage, "serverAuth");
  AddExtension(cert.get(), NID_basic_constraints, "critical,CA:FALSE");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) <= 0) Fail("sign");

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio) Fail("out of memory");
  Check(PEM_write_bio_X509(cert_bio.get(), cert.get()), "encode certificate");
  Check(PEM_write_bio_PKCS8PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr), "encode key");
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

fs::path WithSuffix(const fs::path& path, std::string_view suffix) {
  fs::path p = path;
  p += suffix;
  return p;
}

void Rename(const fs::path& from, const fs::path& to) {
  std::error_code ec;
  fs::rename(from, to, ec);
  if (ec) Fail("rename " + to.string() + ": " + ec.message());
}

}  // namespace

TlsCertificate Store::LoadOrCreateTLS(std::string_view name) {
  fs::path crt_path = Path("tls.crt");
  fs::path key_path = Path("tls.key");
  std::lock_guard lock(KeyFileMutex());

  auto crt = base::ReadFile(crt_path);
  auto key = base::ReadFile(key_path);
  if (crt && key) {
    auto pair = Parse(*crt, *key);
    if (pair && pair->common_name == name && time(nullptr) * int64_t{1000} < pair->not_after_ms) {
      SecureFile(crt_path, false);
      SecureFile(key_path, false);
      return *pair;
    }
    if (!pair) {
      // A pair cut apart by a crash between its two renames, or damaged:
      // the certificate is ours to remake, so it never stops a start.
      log::Warn("store: tls certificate unusable, making a new one");
    }
  }

  auto [cert_pem, key_pem] = MakePem(name);
  // Both halves are complete on disk before either replaces the old one;
  // a crash between the renames leaves a pair that fails the check above.
  fs::path key_tmp = WithSuffix(key_path, ".tmp");
  fs::path crt_tmp = WithSuffix(crt_path, ".tmp");
  try {
    WriteSecret(key_tmp, key_pem);
    WriteSecret(crt_tmp, cert_pem);
    Rename(key_tmp, key_path);
    Rename(crt_tmp, crt_path);
  } catch (...) {
    // A private key must not linger beside the old pair after a failure.
    std::error_code ignored;
    fs::remove(key_tmp, ignored);
    fs::remove(crt_tmp, ignored);
    throw;
  }
  base::SyncDir(dir_);

  auto pair = Parse(std::move(cert_pem), std::move(key_pem));
  if (!pair) Fail("new certificate does not parse");
  return *pair;
}

}  // namespace tavrel::store
