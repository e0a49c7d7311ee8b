// The SHA-1 block functions of OpenSSL 3 are deprecated in favour of
// EVP_MAC, whose per-packet re-initialisation copies a digest context on
// the heap; HMAC from two saved SHA_CTX is a plain struct copy.
#define OPENSSL_SUPPRESS_DEPRECATED

#include "webrtc/srtp_crypto.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstring>

#include "base/error.h"

namespace tavrel::webrtc {
namespace {

constexpr size_t kAuthKeyLength = 20;  // n_a for HMAC-SHA1 (RFC 3711 section 4.3.2)
constexpr size_t kCmTagLength = 10;    // HMAC-SHA1-80
constexpr size_t kGcmTagLength = 16;   // RFC 7714 section 14.2

void Check(bool ok) {
  if (!ok) throw tavrel::Error("tavrel: srtp: cipher set-up failed", "srtp");
}

// RFC 3711 section 4.3.1 with a key derivation rate of 0: the key stream
// of AES-CM under the master key at IV (master salt XOR label at byte 7)
// ‖ 0x0000. GCM's 12-byte master salt is taken as 14 bytes padded with
// zeros (RFC 7714 section 11).
void Derive(std::span<const uint8_t> key, std::span<const uint8_t> salt, uint8_t label, std::span<uint8_t> out) {
  uint8_t iv[16] = {};
  std::memcpy(iv, salt.data(), salt.size());
  iv[7] ^= label;
  std::memset(out.data(), 0, out.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0;
  bool ok = ctx && EVP_EncryptInit_ex(ctx, EVP_aes_128_ctr(), nullptr, key.data(), iv) == 1 &&
            EVP_EncryptUpdate(ctx, out.data(), &len, out.data(), static_cast<int>(out.size())) == 1;
  EVP_CIPHER_CTX_free(ctx);
  Check(ok);
}

}  // namespace

size_t SrtpKeyLength(SrtpProfile) { return 16; }
size_t SrtpSaltLength(SrtpProfile profile) { return profile == SrtpProfile::kAeadAes128Gcm ? 12 : 14; }
size_t SrtpTagLength(SrtpProfile profile) {
  return profile == SrtpProfile::kAeadAes128Gcm ? kGcmTagLength : kCmTagLength;
}

struct SrtpCrypto::Hmac {
  SHA_CTX inner;
  SHA_CTX outer;
};

SrtpCrypto::SrtpCrypto(SrtpProfile profile, std::span<const uint8_t> master, bool rtcp) : profile_(profile) {
  const size_t key_length = SrtpKeyLength(profile);
  if (master.size() != key_length + SrtpSaltLength(profile)) {
    throw tavrel::Error("tavrel: srtp: wrong key length", "srtp");
  }
  auto key = master.first(key_length);
  auto salt = master.subspan(key_length);
  // Labels (RFC 3711 section 4.3.2): encryption, authentication, salt;
  // RTCP's are RTP's plus 3.
  const uint8_t base = rtcp ? 3 : 0;
  uint8_t session_key[16];
  Derive(key, salt, base, session_key);
  Derive(key, salt, base + 2, std::span(salt_).first(SrtpSaltLength(profile)));
  cipher_ = EVP_CIPHER_CTX_new();
  Check(cipher_ && EVP_EncryptInit_ex(cipher_, aead() ? EVP_aes_128_gcm() : EVP_aes_128_ctr(), nullptr,
                                      session_key, nullptr) == 1);
  OPENSSL_cleanse(session_key, sizeof(session_key));
  if (aead()) return;

  uint8_t auth_key[kAuthKeyLength];
  Derive(key, salt, base + 1, auth_key);
  // RFC 2104: H(K ^ opad, H(K ^ ipad, text)), both pads hashed once here.
  uint8_t pad[SHA_CBLOCK];
  hmac_ = std::make_unique<Hmac>();
  for (auto [ctx, fill] : {std::pair{&hmac_->inner, uint8_t{0x36}}, std::pair{&hmac_->outer, uint8_t{0x5c}}}) {
    std::memset(pad, fill, sizeof(pad));
    for (size_t i = 0; i < kAuthKeyLength; ++i) pad[i] ^= auth_key[i];
    SHA1_Init(ctx);
    SHA1_Update(ctx, pad, sizeof(pad));
  }
  OPENSSL_cleanse(auth_key, sizeof(auth_key));
  OPENSSL_cleanse(pad, sizeof(pad));
}

SrtpCrypto::~SrtpCrypto() {
  EVP_CIPHER_CTX_free(cipher_);
  if (hmac_) OPENSSL_cleanse(hmac_.get(), sizeof(Hmac));
  OPENSSL_cleanse(salt_.data(), salt_.size());
}

std::array<uint8_t, 16> SrtpCrypto::Iv(uint32_t ssrc, uint64_t index) const {
  std::array<uint8_t, 16> iv{};
  std::memcpy(iv.data(), salt_.data(), SrtpSaltLength(profile_));
  // 14-byte salt: SSRC at bytes 4-7, the 48-bit index at 8-13; 12-byte
  // salt: the same two bytes earlier.
  const size_t at = aead() ? 2 : 4;
  for (int i = 0; i < 4; ++i) iv[at + i] ^= static_cast<uint8_t>(ssrc >> (24 - 8 * i));
  for (int i = 0; i < 6; ++i) iv[at + 4 + i] ^= static_cast<uint8_t>(index >> (40 - 8 * i));
  return iv;
}

bool SrtpCrypto::Ctr(uint32_t ssrc, uint64_t index, std::span<const uint8_t> in, uint8_t* out) {
  auto iv = Iv(ssrc, index);
  int len = 0;
  return EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_EncryptUpdate(cipher_, out, &len, in.data(), static_cast<int>(in.size())) == 1;
}

void SrtpCrypto::Mac(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* tag) const {
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA_CTX ctx = hmac_->inner;
  SHA1_Update(&ctx, a.data(), a.size());
  SHA1_Update(&ctx, b.data(), b.size());
  SHA1_Final(digest, &ctx);
  ctx = hmac_->outer;
  SHA1_Update(&ctx, digest, sizeof(digest));
  SHA1_Final(digest, &ctx);
  std::memcpy(tag, digest, kCmTagLength);
}

bool SrtpCrypto::Seal(uint32_t ssrc, uint64_t index, std::span<const uint8_t> aad, std::span<const uint8_t> aad_tail,
                      std::span<const uint8_t> in, uint8_t* out, uint8_t* tag) {
  auto iv = Iv(ssrc, index);
  int len = 0;
  return EVP_EncryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_EncryptUpdate(cipher_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         (aad_tail.empty() ||
          EVP_EncryptUpdate(cipher_, nullptr, &len, aad_tail.data(), static_cast<int>(aad_tail.size())) == 1) &&
         EVP_EncryptUpdate(cipher_, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
         EVP_EncryptFinal_ex(cipher_, out + len, &len) == 1 &&
         EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_GET_TAG, kGcmTagLength, tag) == 1;
}

bool SrtpCrypto::Open(uint32_t ssrc, uint64_t index, std::span<const uint8_t> aad, std::span<const uint8_t> aad_tail,
                      std::span<uint8_t> data, const uint8_t* tag) {
  auto iv = Iv(ssrc, index);
  int len = 0;
  // The context was set up for encryption; GCM decrypts with the same key
  // schedule once told the direction.
  return EVP_DecryptInit_ex(cipher_, nullptr, nullptr, nullptr, iv.data()) == 1 &&
         EVP_CIPHER_CTX_ctrl(cipher_, EVP_CTRL_GCM_SET_TAG, kGcmTagLength, const_cast<uint8_t*>(tag)) == 1 &&
         EVP_DecryptUpdate(cipher_, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         (aad_tail.empty() ||
          EVP_DecryptUpdate(cipher_, nullptr, &len, aad_tail.data(), static_cast<int>(aad_tail.size())) == 1) &&
         EVP_DecryptUpdate(cipher_, data.data(), &len, data.data(), static_cast<int>(data.size())) == 1 &&
         EVP_DecryptFinal_ex(cipher_, data.data() + len, &len) == 1;
}

}  // namespace tavrel::webrtc
