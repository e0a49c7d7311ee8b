#include "checkin/sealer.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/aes_gcm.h"
#include "base/encoding.h"
#include "checkin/errors.h"

namespace tavrel::checkin {
namespace {

base::Bytes AssociatedData(std::string_view field, std::string_view record_id) {
  base::Bytes aad;
  aad.reserve(field.size() + 1 + record_id.size());
  aad.insert(aad.end(), field.begin(), field.end());
  aad.push_back(0);
  aad.insert(aad.end(), record_id.begin(), record_id.end());
  return aad;
}

}  // namespace

Sealer::Sealer(std::span<const uint8_t> gallery_key) {
  if (gallery_key.size() != 32) throw Error(kErrKeySize);
  uint8_t input[sizeof(kKeyLabel) + 32];
  std::copy(kKeyLabel, kKeyLabel + sizeof(kKeyLabel), input);
  std::copy(gallery_key.begin(), gallery_key.end(), input + sizeof(kKeyLabel));
  SHA256(input, sizeof(input), key_.data());
  OPENSSL_cleanse(input, sizeof(input));
}

Sealer::~Sealer() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::string Sealer::Seal(std::string_view field, std::string_view record_id, std::string_view plain) const {
  const base::Bytes sealed = base::SealAesGcm(key_, base::AsBytes(plain), AssociatedData(field, record_id));
  return std::string(kSealedPrefix) + base::Base64RawEncode(sealed);
}

std::string Sealer::Open(std::string_view field, std::string_view record_id, std::string_view sealed) const {
  if (!sealed.starts_with(kSealedPrefix)) throw Error(kErrNotSealed);
  const auto bytes = base::Base64RawDecode(sealed.substr(kSealedPrefix.size()));
  if (!bytes) throw Error(kErrDamaged);
  auto plain = base::OpenAesGcm(key_, *bytes, AssociatedData(field, record_id));
  if (!plain) throw Error(kErrDamaged);
  std::string out(base::AsText(*plain));
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

}  // namespace tavrel::checkin
