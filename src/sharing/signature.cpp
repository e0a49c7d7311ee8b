#include "sharing/signature.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <memory>
#include <vector>

namespace tavrel::sharing {
namespace {

struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct PkeyCtxFree {
  void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
struct MdCtxFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct SigFree {
  void operator()(ECDSA_SIG* s) const { ECDSA_SIG_free(s); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree>;

constexpr size_t kPointSize = 65;
constexpr size_t kRawSigSize = 64;

// The key as an OpenSSL public key, or null when it is not a point on P-256.
Pkey LoadKey(std::span<const uint8_t> key) {
  if (key.size() != kPointSize || key[0] != 4) return nullptr;
  char group[] = "prime256v1";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_PKEY_PARAM_GROUP_NAME, group, 0),
      OSSL_PARAM_construct_octet_string(OSSL_PKEY_PARAM_PUB_KEY, const_cast<uint8_t*>(key.data()), key.size()),
      OSSL_PARAM_construct_end(),
  };
  PkeyCtx ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_PUBLIC_KEY, params) != 1) {
    return nullptr;
  }
  Pkey pkey(raw);
  PkeyCtx check(EVP_PKEY_CTX_new_from_pkey(nullptr, pkey.get(), nullptr));
  if (!check || EVP_PKEY_public_check(check.get()) != 1) return nullptr;
  return pkey;
}

// r || s as DER, the form OpenSSL verifies.
std::vector<uint8_t> RawToDer(std::span<const uint8_t> sig) {
  std::unique_ptr<ECDSA_SIG, SigFree> s(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(sig.data(), 32, nullptr);
  BIGNUM* sv = BN_bin2bn(sig.data() + 32, 32, nullptr);
  if (!s || !r || !sv || ECDSA_SIG_set0(s.get(), r, sv) != 1) {
    BN_free(r);
    BN_free(sv);
    return {};
  }
  int len = i2d_ECDSA_SIG(s.get(), nullptr);
  if (len <= 0) return {};
  std::vector<uint8_t> der(static_cast<size_t>(len));
  uint8_t* p = der.data();
  if (i2d_ECDSA_SIG(s.get(), &p) != len) return {};
  return der;
}

}  // namespace

bool ValidPublicKey(std::span<const uint8_t> key) { return LoadKey(key) != nullptr; }

bool Verify(std::span<const uint8_t> key, std::span<const uint8_t> message, std::span<const uint8_t> sig) {
  Pkey pkey = LoadKey(key);
  if (!pkey) return false;
  std::vector<uint8_t> der;
  if (sig.size() == kRawSigSize) {
    der = RawToDer(sig);
  } else if (!sig.empty() && sig[0] == 0x30) {
    der.assign(sig.begin(), sig.end());
  }
  if (der.empty()) return false;
  std::unique_ptr<EVP_MD_CTX, MdCtxFree> md(EVP_MD_CTX_new());
  return md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(md.get(), der.data(), der.size(), message.data(), message.size()) == 1;
}

}  // namespace tavrel::sharing
