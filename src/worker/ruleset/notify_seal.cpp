#include "worker/ruleset/notify_seal.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/aes_gcm.h"

namespace tavrel::worker {
namespace {

std::span<const uint8_t> Bytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

base::Bytes NotifySealer::SealingKey() {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  base::Bytes providers = providers_key_();
  base::Bytes input(kNotifySealLabel.begin(), kNotifySealLabel.end());
  input.insert(input.end(), providers.begin(), providers.end());
  base::Bytes key(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), key.data());
  OPENSSL_cleanse(input.data(), input.size());
  OPENSSL_cleanse(providers.data(), providers.size());
  key_ = key;
  return key;
}

std::string NotifySealer::Seal(std::string_view device_id, std::span<const uint8_t> key) {
  base::Bytes sealing = SealingKey();
  return base::Base64Encode(base::SealAesGcm(sealing, key, Bytes(device_id)));
}

base::Bytes NotifySealer::Open(std::string_view device_id, std::string_view sealed) {
  auto raw = base::Base64Decode(sealed);
  // Sealed texts never carry padding (60 bytes encode to 80 characters).
  if (!raw || sealed.find('=') != std::string_view::npos || raw->size() < base::kGcmNonceBytes + base::kGcmTagBytes) {
    throw Error(kErrNotifyKeyUnreadable);
  }
  base::Bytes sealing = SealingKey();
  auto key = base::OpenAesGcm(sealing, *raw, Bytes(device_id));
  if (!key) throw Error(kErrNotifyKeyUnreadable);
  return std::move(*key);
}

}  // namespace tavrel::worker
