// Test-only signers for share documents: an in-process P-256 key and the
// openssl command-line tool as an independent producer of signatures.
#pragma once

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

#include "base/encoding.h"
#include "testkit/tempdir.h"

namespace tavrel::sharing::testing {

using base::Bytes;

// r || s (32 bytes each) of a DER ECDSA signature.
inline Bytes DerToRaw(const Bytes& der) {
  const uint8_t* p = der.data();
  ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(der.size()));
  if (sig == nullptr) throw std::runtime_error("not a DER signature");
  Bytes raw(64);
  BN_bn2binpad(ECDSA_SIG_get0_r(sig), raw.data(), 32);
  BN_bn2binpad(ECDSA_SIG_get0_s(sig), raw.data() + 32, 32);
  ECDSA_SIG_free(sig);
  return raw;
}

class TestKey {
 public:
  TestKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")) {
    if (key_ == nullptr) throw std::runtime_error("keygen failed");
    size_t len = 0;
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, nullptr, 0, &len);
    pub_.resize(len);
    EVP_PKEY_get_octet_string_param(key_, OSSL_PKEY_PARAM_PUB_KEY, pub_.data(), len, &len);
  }
  ~TestKey() { EVP_PKEY_free(key_); }
  TestKey(const TestKey&) = delete;
  TestKey& operator=(const TestKey&) = delete;

  const Bytes& Public() const { return pub_; }
  // The private key as PEM (PKCS#8), for a certificate of this key.
  std::string PrivatePem() const {
    BIO* bio = BIO_new(BIO_s_mem());
    PEM_write_bio_PrivateKey(bio, key_, nullptr, nullptr, 0, nullptr, nullptr);
    char* data = nullptr;
    const long len = BIO_get_mem_data(bio, &data);
    std::string pem(data, size_t(len));
    BIO_free(bio);
    return pem;
  }

  Bytes SignDer(std::span<const uint8_t> msg) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    size_t len = 0;
    EVP_DigestSignInit(ctx, nullptr, EVP_sha256(), nullptr, key_);
    EVP_DigestSign(ctx, nullptr, &len, msg.data(), msg.size());
    Bytes sig(len);
    EVP_DigestSign(ctx, sig.data(), &len, msg.data(), msg.size());
    EVP_MD_CTX_free(ctx);
    sig.resize(len);
    return sig;
  }
  Bytes SignRaw(std::span<const uint8_t> msg) const { return DerToRaw(SignDer(msg)); }

 private:
  EVP_PKEY* key_;
  Bytes pub_;
};

// A P-256 key made and used by the openssl program in a scratch directory.
class OpensslKey {
 public:
  OpensslKey() {
    Run("openssl ecparam -name prime256v1 -genkey -noout -out " + Path("key.pem"));
    Run("openssl ec -in " + Path("key.pem") + " -pubout -outform DER -out " + Path("pub.der"));
    Bytes spki = Read("pub.der");
    pub_.assign(spki.end() - 65, spki.end());  // the point ends the SubjectPublicKeyInfo
  }
  OpensslKey(const OpensslKey&) = delete;
  OpensslKey& operator=(const OpensslKey&) = delete;

  const Bytes& Public() const { return pub_; }
  // The private key's PEM file, for other test peers that sign.
  std::string PemPath() const { return Path("key.pem"); }

  // DER signature over SHA-256(msg), made by "openssl dgst".
  Bytes SignDer(std::span<const uint8_t> msg) const {
    std::ofstream(Path("msg.bin"), std::ios::binary)
        .write(reinterpret_cast<const char*>(msg.data()), static_cast<std::streamsize>(msg.size()));
    Run("openssl dgst -sha256 -sign " + Path("key.pem") + " -out " + Path("sig.der") + " " + Path("msg.bin"));
    return Read("sig.der");
  }

 private:
  std::string Path(const char* name) const { return (dir_ / name).string(); }
  Bytes Read(const char* name) const {
    std::ifstream in(Path(name), std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  static void Run(const std::string& cmd) {
    if (std::system((cmd + " 2>/dev/null").c_str()) != 0) throw std::runtime_error("failed: " + cmd);
  }
  testkit::TempDir dir_;
  Bytes pub_;
};

}  // namespace tavrel::sharing::testing
