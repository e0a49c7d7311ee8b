#include "provider/rtsp/seal.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <memory>

#include "base/ids.h"

namespace tavrel::provider::rtsp {
namespace {

// Fixed for the life of stored data: changing it makes every stored
// connection unreadable. 30 characters and a NUL.
constexpr std::string_view kLabel{"tavrel rtsp connection seal v1\0", 31};
static_assert(kLabel.size() == 31);
constexpr size_t kNonce = 12, kTag = 16;

using Ctx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

}  // namespace

base::Bytes Sealer::Key() {
  std::lock_guard lock(mu_);
  if (key_) return *key_;
  const base::Bytes providers = providers_key_();  // throws the store's error; nothing cached
  base::Bytes input(kLabel.begin(), kLabel.end());
  input.insert(input.end(), providers.begin(), providers.end());
  base::Bytes digest(SHA256_DIGEST_LENGTH);
  SHA256(input.data(), input.size(), digest.data());
  key_ = digest;
  return digest;
}

std::string Sealer::Seal(std::string_view camera_id, std::string_view plain) {
  const base::Bytes key = Key();
  base::Bytes out = base::RandomBytes(kNonce);
  out.resize(kNonce + plain.size() + kTag);
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx || !EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), out.data()) ||
      !EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(camera_id.data()),
                         static_cast<int>(camera_id.size())) ||
      !EVP_EncryptUpdate(ctx.get(), out.data() + kNonce, &len, reinterpret_cast<const uint8_t*>(plain.data()),
                         static_cast<int>(plain.size())) ||
      !EVP_EncryptFinal_ex(ctx.get(), out.data() + kNonce + len, &fin) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTag, out.data() + kNonce + plain.size()))
    throw Error("rtsp: seal failed");
  return "v1." + base::Base64RawEncode(out);
}

std::string Sealer::Open(std::string_view camera_id, std::string_view sealed) {
  const base::Bytes key = Key();
  if (!sealed.starts_with("v1.")) throw Error(kErrConnectionDamaged);
  auto raw = base::Base64RawDecode(sealed.substr(3));
  if (!raw || raw->size() < kNonce + kTag) throw Error(kErrConnectionDamaged);
  const size_t n = raw->size() - kNonce - kTag;
  std::string plain(n, '\0');
  Ctx ctx(EVP_CIPHER_CTX_new(), EVP_CIPHER_CTX_free);
  int len = 0, fin = 0;
  if (!ctx || !EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), raw->data()) ||
      !EVP_DecryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const uint8_t*>(camera_id.data()),
                         static_cast<int>(camera_id.size())) ||
      !EVP_DecryptUpdate(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()), &len, raw->data() + kNonce,
                         static_cast<int>(n)) ||
      !EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTag, raw->data() + kNonce + n) ||
      EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<uint8_t*>(plain.data()) + len, &fin) <= 0)
    throw Error(kErrConnectionDamaged);
  return plain;
}

}  // namespace tavrel::provider::rtsp
