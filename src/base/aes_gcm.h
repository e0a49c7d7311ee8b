// AES-256-GCM as the hub seals data at rest: a fresh random 12-byte nonce
// per message and the layout nonce ‖ ciphertext ‖ 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

#include "base/encoding.h"

namespace tavrel::base {

inline constexpr size_t kGcmNonceBytes = 12;
inline constexpr size_t kGcmTagBytes = 16;

// Seals plain under a 32-byte key with additional data aad. Throws
// tavrel::Error for a key of another length or a library failure.
Bytes SealAesGcm(std::span<const uint8_t> key, std::span<const uint8_t> plain, std::span<const uint8_t> aad);

// The plain text of nonce ‖ ciphertext ‖ tag, or nothing when it does not
// open (wrong key or aad, changed bytes, too short).
std::optional<Bytes> OpenAesGcm(std::span<const uint8_t> key, std::span<const uint8_t> sealed,
                                std::span<const uint8_t> aad);

// Opens many values under one key, as OpenAesGcm does each: the cipher
// context and its key schedule are made once, not once a value, which is
// most of the cost of a short value. One thread at a time.
class AesGcmOpener {
 public:
  // Throws tavrel::Error for a key of another length or a library failure.
  explicit AesGcmOpener(std::span<const uint8_t> key);
  ~AesGcmOpener();
  AesGcmOpener(const AesGcmOpener&) = delete;
  AesGcmOpener& operator=(const AesGcmOpener&) = delete;

  // OpenAesGcm's result for this key.
  std::optional<Bytes> Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad);
  // Open's plain text written over out, whose room is reused from value to
  // value (what lay past the new end is wiped); false, out then wiped and
  // empty, where Open gives nothing.
  bool OpenInto(std::span<const uint8_t> sealed, std::span<const uint8_t> aad, Bytes& out);

 private:
  struct Context;
  std::unique_ptr<Context> ctx_;
};

}  // namespace tavrel::base
