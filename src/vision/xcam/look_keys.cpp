#include "vision/xcam/look_keys.h"

#include <openssl/crypto.h>

#include <string>

#include "base/aes_gcm.h"
#include "base/hkdf.h"
#include "vision/xcam/errors.h"

namespace tavrel::xcam {

LookKey::LookKey(std::span<const uint8_t> gallery_key, std::string_view purpose) {
  if (gallery_key.empty()) throw Error(kErrNoKey);
  std::string info(look_labels::kHkdfPrefix);
  info += purpose;
  if (!base::HkdfSha256(gallery_key, {}, info, key_)) throw Error("xcam: key derivation failed");
}

base::Bytes LookKey::Seal(std::span<const uint8_t> plain, std::string_view aad) const {
  return base::SealAesGcm(key_, plain, base::AsBytes(aad));
}

base::Bytes LookKey::Open(std::span<const uint8_t> sealed, std::string_view aad) const {
  if (sealed.size() < base::kGcmNonceBytes) throw Error(kErrSealedTooShort);
  auto plain = base::OpenAesGcm(key_, sealed, base::AsBytes(aad));
  if (!plain) throw Error(kErrNotAuthentic);
  return std::move(*plain);
}

void LookKey::Cleanse() { OPENSSL_cleanse(key_.data(), key_.size()); }

}  // namespace tavrel::xcam
