#include "vision/gallery/keyset.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <bit>
#include <cstring>

#include "base/hkdf.h"
#include "vision/gallery/errors.h"
#include "vision/gallery/labels.h"

namespace tavrel::gallery {
namespace {

static_assert(std::endian::native == std::endian::little, "vectors are stored little-endian");

bool DeriveInto(std::span<const uint8_t> key, std::span<const uint8_t> salt, std::string_view purpose,
                std::span<uint8_t> out) {
  std::string info(labels::kHkdfPrefix);
  info += purpose;
  return base::HkdfSha256(key, salt, info, out);
}

std::span<const uint8_t> AsBytes(std::string_view s) { return {reinterpret_cast<const uint8_t*>(s.data()), s.size()}; }

}  // namespace

base::Bytes JoinParts(Parts parts) {
  base::Bytes out;
  JoinPartsInto(parts, out);
  return out;
}

void JoinPartsInto(Parts parts, base::Bytes& out) {
  size_t size = parts.size() == 0 ? 0 : parts.size() - 1;
  for (std::string_view p : parts) size += p.size();
  out.clear();
  out.reserve(size);
  bool first = true;
  for (std::string_view p : parts) {
    if (!first) out.push_back(0);
    first = false;
    out.insert(out.end(), p.begin(), p.end());
  }
}

base::Bytes Sealer::Seal(std::span<const uint8_t> plain, Parts parts) const {
  return base::SealAesGcm(key_, plain, JoinParts(parts));
}

base::Bytes Sealer::Open(std::span<const uint8_t> sealed, Parts parts) const { return Opener(*this).Open(sealed, parts); }

base::Bytes Sealer::Opener::Open(std::span<const uint8_t> sealed, Parts parts) {
  // Too short to hold a nonce and a tag: nothing to try.
  if (sealed.size() < base::kGcmNonceBytes + base::kGcmTagBytes) throw Error(kErrDecrypt);
  JoinPartsInto(parts, aad_);
  auto plain = gcm_.Open(sealed, aad_);
  if (!plain) throw Error(kErrDecrypt);
  return std::move(*plain);
}

void Sealer::Cleanse() { OPENSSL_cleanse(key_.data(), key_.size()); }

std::unique_ptr<Keyset> Keyset::Derive(std::span<const uint8_t> key, std::span<const uint8_t> salt, Sealer& check) {
  std::unique_ptr<Keyset> k(new Keyset());
  bool ok = DeriveInto(key, salt, labels::kBlobKey, k->blob_.key_) &&
            DeriveInto(key, salt, labels::kEmbeddingKey, k->emb_.key_) &&
            DeriveInto(key, salt, labels::kNameKey, k->name_.key_) &&
            DeriveInto(key, salt, labels::kKeyCheckKey, check.key_) && DeriveInto(key, salt, labels::kMacKey, k->mac_);
  if (!ok) {
    check.Cleanse();
    throw Error("gallery: key derivation failed");
  }
  return k;
}

base::Bytes Keyset::SealName(std::string_view kind, std::string_view id, std::string_view name) const {
  return name_.Seal(AsBytes(name), {labels::kName, kind, id});
}

std::string Keyset::OpenName(std::string_view kind, std::string_view id, std::span<const uint8_t> sealed) const {
  return NameOpener(*this).Open(kind, id, sealed);
}

std::string Keyset::NameOpener::Open(std::string_view kind, std::string_view id, std::span<const uint8_t> sealed) {
  base::Bytes plain = opener_.Open(sealed, {labels::kName, kind, id});
  std::string out(plain.begin(), plain.end());
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

base::Bytes Keyset::SealVec(std::span<const float> vec, Parts parts) const {
  base::Bytes plain(vec.size() * sizeof(float));
  if (!vec.empty()) std::memcpy(plain.data(), vec.data(), plain.size());
  base::Bytes out = emb_.Seal(plain, parts);
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

std::vector<float> Keyset::OpenVec(std::span<const uint8_t> sealed, Parts parts) const {
  base::Bytes plain = emb_.Open(sealed, parts);
  if (plain.size() % sizeof(float) != 0) {
    OPENSSL_cleanse(plain.data(), plain.size());
    throw Error(kErrDecrypt);
  }
  std::vector<float> out(plain.size() / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), plain.data(), plain.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  return out;
}

base::Bytes Keyset::MacOf(std::string_view label, std::span<const uint8_t> data) const {
  base::Bytes msg(label.begin(), label.end());
  msg.push_back(0);
  msg.insert(msg.end(), data.begin(), data.end());
  base::Bytes out(EVP_MAX_MD_SIZE);
  size_t len = 0;
  bool ok = EVP_Q_mac(nullptr, "HMAC", nullptr, "SHA256", nullptr, mac_.data(), mac_.size(), msg.data(), msg.size(),
                      out.data(), out.size(), &len) != nullptr;
  OPENSSL_cleanse(msg.data(), msg.size());
  if (!ok || len != 32) throw Error("gallery: key derivation failed");
  out.resize(len);
  return out;
}

void Keyset::Cleanse() {
  blob_.Cleanse();
  emb_.Cleanse();
  name_.Cleanse();
  OPENSSL_cleanse(mac_.data(), mac_.size());
}

}  // namespace tavrel::gallery
