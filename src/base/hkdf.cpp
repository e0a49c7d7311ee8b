#include "base/hkdf.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>

namespace tavrel::base {

bool HkdfSha256(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view info,
                std::span<uint8_t> out) {
  std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr),
                                                                  &EVP_PKEY_CTX_free);
  size_t len = out.size();
  bool ok = ctx != nullptr && EVP_PKEY_derive_init(ctx.get()) == 1 &&
            EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) == 1 &&
            // An absent salt is HashLen zero bytes (RFC 5869, 2.2); OpenSSL
            // refuses a null one, so leave it unset.
            (salt.empty() || EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), salt.data(), static_cast<int>(salt.size())) == 1) &&
            EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), key.data(), static_cast<int>(key.size())) == 1 &&
            (info.empty() || EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), reinterpret_cast<const uint8_t*>(info.data()),
                                                         static_cast<int>(info.size())) == 1) &&
            EVP_PKEY_derive(ctx.get(), out.data(), &len) == 1 && len == out.size();
  if (!ok) OPENSSL_cleanse(out.data(), out.size());
  return ok;
}

}  // namespace tavrel::base
