// The look store's keys: the fixed labels they are derived under, and one
// derived AES-256-GCM key that seals and opens values.
//
// Both keys come from the gallery's key by HKDF-SHA256 without salt, one
// for track records and one for the models file; a sealed value is nonce ‖
// ciphertext ‖ tag with the record's id (or the models label) as additional
// data, so a value moved to another row does not open. Every stored track
// and models file depends on the label bytes below: changing one makes the
// whole store unreadable, so they live here and nowhere else, and
// look_store_peer_test.cpp spells them out to openssl's own HKDF.
//
// A LookKey is made once and only read afterwards, from any thread; Cleanse
// (also run by the destructor) wipes it when no user is left. Keys are never
// logged.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/encoding.h"

namespace tavrel::xcam {

namespace look_labels {

// HKDF info: a versioned prefix naming this store, then the purpose word.
inline constexpr std::string_view kHkdfPrefix = "tavrel-look-v1 ";
inline constexpr std::string_view kTracks = "tracks";
inline constexpr std::string_view kModels = "models";
// The additional data of the models file.
inline constexpr std::string_view kModelsData = "models";

static_assert(kHkdfPrefix.size() == 15 && kTracks.size() == 6 && kModels.size() == 6);
static_assert(kModelsData.size() == 6);

}  // namespace look_labels

class LookKey {
 public:
  // HKDF-SHA256 of gallery_key under kHkdfPrefix + purpose, 32 bytes. Throws
  // kErrNoKey for an empty key, Error "xcam: key derivation failed" when the
  // library fails.
  LookKey(std::span<const uint8_t> gallery_key, std::string_view purpose);
  ~LookKey() { Cleanse(); }
  LookKey(const LookKey&) = delete;
  LookKey& operator=(const LookKey&) = delete;

  // A fresh nonce per call. Throws Error when the library fails.
  base::Bytes Seal(std::span<const uint8_t> plain, std::string_view aad) const;
  // Throws kErrSealedTooShort for a value shorter than the nonce, and
  // kErrNotAuthentic for a wrong key, other additional data or any changed
  // byte.
  base::Bytes Open(std::span<const uint8_t> sealed, std::string_view aad) const;

  void Cleanse();

 private:
  std::array<uint8_t, 32> key_{};
};

}  // namespace tavrel::xcam
