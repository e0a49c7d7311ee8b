// AES-256-GCM as the hub seals data at rest: a fresh random 12-byte nonce
// per message and the layout nonce ‖ ciphertext ‖ 16-byte tag.
#pragma once

#include <cstddef>
#include <cstdint>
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

}  // namespace tavrel::base
