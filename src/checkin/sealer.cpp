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

Sealer::Opener::~Opener() { OPENSSL_cleanse(plain_.data(), plain_.size()); }

std::string Sealer::Opener::Open(std::string_view field, std::string_view record_id, std::string_view sealed) {
  return std::string(OpenInPlace(field, record_id, sealed));
}

std::string_view Sealer::Opener::OpenInPlace(std::string_view field, std::string_view record_id,
                                             std::string_view sealed) {
  if (!sealed.starts_with(kSealedPrefix)) throw Error(kErrNotSealed);
  const std::string_view text = sealed.substr(kSealedPrefix.size());
  const auto size = base::Base64RawDecodedSize(text.size());
  if (!size) throw Error(kErrDamaged);
  sealed_.resize(*size);
  if (!base::Base64RawDecodeTo(text, sealed_)) throw Error(kErrDamaged);
  AssociatedDataInto(field, record_id, aad_);
  if (!gcm_.OpenInto(sealed_, aad_, plain_)) throw Error(kErrDamaged);
  return base::AsText(plain_);
}

}  // namespace tavrel::checkin
