#include "checkin/sealer.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base/aes_gcm.h"
#include "base/encoding.h"
#include "checkin/errors.h"

namespace tavrel::checkin {
namespace {

void AssociatedDataInto(std::string_view field, std::string_view record_id, base::Bytes& aad) {
  aad.clear();
  aad.reserve(field.size() + 1 + record_id.size());
  aad.insert(aad.end(), field.begin(), field.end());
  aad.push_back(0);
  aad.insert(aad.end(), record_id.begin(), record_id.end());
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
  base::Bytes aad;
  AssociatedDataInto(field, record_id, aad);
  const base::Bytes sealed = base::SealAesGcm(key_, base::AsBytes(plain), aad);
  return std::string(kSealedPrefix) + base::Base64RawEncode(sealed);
}

std::string Sealer::Open(std::string_view field, std::string_view record_id, std::string_view sealed) const {
  return Opener(*this).Open(field, record_id, sealed);
}

std::string Sealer::Opener::Open(std::string_view field, std::string_view record_id, std::string_view sealed) {
  if (!sealed.starts_with(kSealedPrefix)) throw Error(kErrNotSealed);
  const auto bytes = base::Base64RawDecode(sealed.substr(kSealedPrefix.size()));
  if (!bytes) throw Error(kErrDamaged);
  AssociatedDataInto(field, record_id, aad_);
  auto plain = gcm_.Open(*bytes, aad_);
  if (!plain) throw Error(kErrDamaged);
  std::string out(base::AsText(*plain));
  OPENSSL_cleanse(plain->data(), plain->size());
  return out;
}

}  // namespace tavrel::checkin
