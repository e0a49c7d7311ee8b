// The gallery's sub-keys and the sealing of everything personal.
//
// One 32-byte gallery key and the stored 32-byte salt give, by HKDF-SHA256,
// one AES-256-GCM key per purpose (sample files, vectors, names, the key
// check) and the HMAC-SHA256 key. A sealed value is nonce ‖ ciphertext ‖ tag;
// its associated data is the record's parts joined by one 0x00 byte, so a
// value moved to another record does not open. Keys are created at open and
// only read afterwards, from any thread; Cleanse wipes them at close, when
// no user is left.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/aes_gcm.h"
#include "base/encoding.h"

namespace tavrel::gallery {

// The associated-data parts of a sealed value, in order.
using Parts = std::initializer_list<std::string_view>;

// parts joined with one 0x00 byte between consecutive parts.
base::Bytes JoinParts(Parts parts);
// JoinParts into out, replacing what it held and keeping its room.
void JoinPartsInto(Parts parts, base::Bytes& out);

inline constexpr size_t kKeyBytes = 32;
inline constexpr size_t kSaltBytes = 32;

// One AES-256-GCM key.
class Sealer {
 public:
  Sealer() = default;
  Sealer(const Sealer&) = delete;
  Sealer& operator=(const Sealer&) = delete;
  ~Sealer() { Cleanse(); }

  base::Bytes Seal(std::span<const uint8_t> plain, Parts parts) const;
  // The plaintext; throws kErrDecrypt for a value that does not open
  // (tampered, moved, truncated, shorter than nonce and tag).
  base::Bytes Open(std::span<const uint8_t> sealed, Parts parts) const;
  void Cleanse();

  // Opens many values in a row, as Open each, with one cipher context made
  // for them all. One thread at a time; the sealer outlives it.
  class Opener {
   public:
    explicit Opener(const Sealer& sealer) : gcm_(sealer.key_) {}
    // Throws kErrDecrypt as Sealer::Open.
    base::Bytes Open(std::span<const uint8_t> sealed, Parts parts);

   private:
    base::AesGcmOpener gcm_;
    base::Bytes aad_;  // reused for each value's associated data
  };

 private:
  friend class Keyset;
  std::array<uint8_t, kKeyBytes> key_{};
};

class Keyset {
 public:
  // Derives every sub-key, and the key-check sealer into check. Throws
  // Error "gallery: key derivation failed".
  static std::unique_ptr<Keyset> Derive(std::span<const uint8_t> key, std::span<const uint8_t> salt, Sealer& check);
  Keyset(const Keyset&) = delete;
  Keyset& operator=(const Keyset&) = delete;
  ~Keyset() { Cleanse(); }

  const Sealer& blob() const { return blob_; }
  const Sealer& emb() const { return emb_; }

  // A name sealed for one record: kind is labels::kPersonKind or kGroupKind.
  base::Bytes SealName(std::string_view kind, std::string_view id, std::string_view name) const;
  // Throws kErrDecrypt.
  std::string OpenName(std::string_view kind, std::string_view id, std::span<const uint8_t> sealed) const;
  // OpenName for a list of names, with one cipher context for them all.
  class NameOpener {
   public:
    explicit NameOpener(const Keyset& keys) : opener_(keys.name_) {}
    // Throws kErrDecrypt.
    std::string Open(std::string_view kind, std::string_view id, std::span<const uint8_t> sealed);

   private:
    Sealer::Opener opener_;
  };
  // Vectors as little-endian 32-bit floats.
  base::Bytes SealVec(std::span<const float> vec, Parts parts) const;
  // Throws kErrDecrypt, also for a plaintext whose length is not a multiple of 4.
  std::vector<float> OpenVec(std::span<const uint8_t> sealed, Parts parts) const;
  // HMAC-SHA256 over label ‖ 0x00 ‖ data.
  base::Bytes MacOf(std::string_view label, std::span<const uint8_t> data) const;

  void Cleanse();

 private:
  Keyset() = default;
  Sealer blob_, emb_, name_;
  std::array<uint8_t, kKeyBytes> mac_{};
};

}  // namespace tavrel::gallery
