// The sealer of personal fields at rest (names, external ids, consent texts,
// unknown-face embeddings): AES-256-GCM under a key derived once from the
// gallery key, each value bound to its field label and record id so that a
// value copied into another field or record does not open.
//
// Sealed value: "v1." + base64 (standard alphabet, no padding) of
// nonce (12 bytes) || ciphertext || tag (16 bytes). Cipher key:
// SHA-256(kKeyLabel, all 24 bytes with its zero, || gallery key). Associated
// data: field label || 0x00 || record id.
//
// Immutable after construction: Seal and Open may run on any thread at once.
// The derived key is wiped when the sealer is destroyed.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "base/aes_gcm.h"
#include "base/encoding.h"

namespace tavrel::checkin {

// The fixed purpose label hashed with the gallery key: 23 printable ASCII
// characters and a zero byte. Part of the stored data's format.
inline constexpr char kKeyLabel[] = "tavrel checkin seal v01";
static_assert(sizeof(kKeyLabel) == 24, "the key label is 23 characters and a zero byte");

inline constexpr std::string_view kSealedPrefix = "v1.";

class Sealer {
 public:
  // Throws kErrKeySize unless gallery_key is exactly 32 bytes.
  explicit Sealer(std::span<const uint8_t> gallery_key);
  ~Sealer();
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;

  // The sealed text of plain; a fresh nonce each call, so two seals of the
  // same text differ. Throws tavrel::Error only on a library failure.
  std::string Seal(std::string_view field, std::string_view record_id, std::string_view plain) const;
  // The plain text. Throws kErrNotSealed for a text without "v1.",
  // kErrDamaged when the rest does not decode or open with this field and
  // record id.
  std::string Open(std::string_view field, std::string_view record_id, std::string_view sealed) const;

  // Opens many values in a row, as Open each, with one cipher context keyed
  // once for them all. One thread at a time; the sealer outlives it.
  class Opener {
   public:
    explicit Opener(const Sealer& sealer) : gcm_(sealer.key_) {}
    ~Opener();  // wipes the last value opened
    Opener(const Opener&) = delete;
    Opener& operator=(const Opener&) = delete;
    // Throws as Open.
    std::string Open(std::string_view field, std::string_view record_id, std::string_view sealed);
    // Open's text without a copy: it lives in this opener until the next
    // call. Throws as Open.
    std::string_view OpenInPlace(std::string_view field, std::string_view record_id, std::string_view sealed);

   private:
    base::AesGcmOpener gcm_;
    // Reused from value to value: the associated data, the sealed bytes and
    // the plain text.
    base::Bytes aad_, sealed_, plain_;
  };

 private:
  std::array<uint8_t, 32> key_{};
};

}  // namespace tavrel::checkin
