// The keys and the sealing of the pairing exchange's last two messages.
//
// Each key seals exactly one message, so the nonce is fixed at zero: every
// SRP run yields a fresh session key and session id, the hub opens one
// message with the app key and seals one reply with the worker key, and the
// pairing session is dropped right after. Any new use must keep to one
// message per key.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::pairing {

// The sealed bytes do not open under this key and additional data.
inline constexpr Sentinel kBadBox{"pairing: message authentication failed"};

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;
using Key = std::array<uint8_t, kKeySize>;

struct PairingKeys {
  Key app;     // seals the app's message to the hub
  Key worker;  // seals the hub's reply
};

// HKDF-SHA-256 of the secret (the SRP session key) with the salt (the
// pairing session id), once per direction with its own label.
PairingKeys DeriveKeys(std::span<const uint8_t> secret, std::span<const uint8_t> salt);

// ChaCha20-Poly1305 with a zero nonce: ciphertext followed by the 16-byte tag.
base::Bytes Seal(const Key& key, std::span<const uint8_t> additional, std::span<const uint8_t> plaintext);

// The plaintext, or Error(kBadBox) when the bytes, key or additional data do
// not match (also for anything shorter than a tag).
base::Bytes Open(const Key& key, std::span<const uint8_t> additional, std::span<const uint8_t> sealed);

}  // namespace tavrel::pairing
