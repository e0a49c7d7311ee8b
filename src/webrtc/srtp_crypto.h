// The ciphers of one SRTP or SRTCP direction, keyed once per session from
// the master key and salt (RFC 3711 section 4.3 key derivation) and
// reused for every packet: AES-128 counter mode with HMAC-SHA1 (RFC 3711
// sections 4.1.1 and 4.2) or AES-128-GCM (RFC 7714). Per packet it only
// sets an IV; it never allocates. Not thread-safe: its session guards it.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>

typedef struct evp_cipher_ctx_st EVP_CIPHER_CTX;

namespace tavrel::webrtc {

enum class SrtpProfile {
  kAes128CmSha1_80,  // SRTP_AES128_CM_HMAC_SHA1_80, always offered
  kAeadAes128Gcm,    // SRTP_AEAD_AES_128_GCM
};

// Bytes of key and salt a profile takes.
size_t SrtpKeyLength(SrtpProfile profile);
size_t SrtpSaltLength(SrtpProfile profile);
// Bytes of the authentication tag a profile appends.
size_t SrtpTagLength(SrtpProfile profile);

class SrtpCrypto {
 public:
  // Derives the RTP (rtcp false) or RTCP session keys from master key ‖
  // master salt, which must have the profile's length. Throws
  // tavrel::Error when OpenSSL refuses a key.
  SrtpCrypto(SrtpProfile profile, std::span<const uint8_t> master, bool rtcp);
  ~SrtpCrypto();
  SrtpCrypto(const SrtpCrypto&) = delete;
  SrtpCrypto& operator=(const SrtpCrypto&) = delete;

  bool aead() const { return profile_ == SrtpProfile::kAeadAes128Gcm; }
  size_t tag_length() const { return SrtpTagLength(profile_); }

  // AES-CM: `in` XORed with the key stream of (ssrc, index) into `out`
  // (in.size() bytes; `out` may be `in`), which encrypts and decrypts
  // alike.
  bool Ctr(uint32_t ssrc, uint64_t index, std::span<const uint8_t> in, uint8_t* out);
  // AES-CM: the truncated HMAC-SHA1 of `a` followed by `b`.
  void Mac(std::span<const uint8_t> a, std::span<const uint8_t> b, uint8_t* tag) const;
  // AES-GCM: encrypts `in` into `out` (in.size() bytes; `out` may be
  // `in`), authenticating `aad` then `aad_tail` with it, and writes the tag.
  bool Seal(uint32_t ssrc, uint64_t index, std::span<const uint8_t> aad, std::span<const uint8_t> aad_tail,
            std::span<const uint8_t> in, uint8_t* out, uint8_t* tag);
  // AES-GCM: decrypts `data` in place; false (data undefined) when the tag
  // does not match.
  bool Open(uint32_t ssrc, uint64_t index, std::span<const uint8_t> aad, std::span<const uint8_t> aad_tail,
            std::span<uint8_t> data, const uint8_t* tag);

 private:
  // The IV of a packet: the session salt with the SSRC and the index
  // XORed in (RFC 3711 section 4.1.1; RFC 7714 sections 8.1 and 9.1 place
  // them the same way in 12 bytes).
  std::array<uint8_t, 16> Iv(uint32_t ssrc, uint64_t index) const;

  SrtpProfile profile_;
  EVP_CIPHER_CTX* cipher_ = nullptr;
  std::array<uint8_t, 14> salt_{};
  // HMAC-SHA1 with the key's inner and outer pads already hashed.
  struct Hmac;
  std::unique_ptr<Hmac> hmac_;  // AES-CM only
};

}  // namespace tavrel::webrtc
