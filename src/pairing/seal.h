// The keys and the sealing of the pairing exchange's last two messages.
//
// Each key seals exactly one message, so the nonce is fixed at zero: every
// SRP run yields a fresh session key and session id, the hub opens one
// message with the app key and seals one reply with the worker key, and the
// pairing session is dropped right after. SealingKey enforces that use: it
// seals at most one message and opens at most one. Not thread-safe; the
// pairing lock serialises its use.
#pragma once

#include <array>
#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::pairing {

// The sealed bytes do not open under this key and additional data.
inline constexpr Sentinel kBadBox{"pairing: message authentication failed"};
// A key asked to seal, or to open, a second message.
inline constexpr Sentinel kKeyUsed{"pairing: key already used"};

inline constexpr size_t kKeySize = 32;
inline constexpr size_t kTagSize = 16;

struct PairingKeys;

// One direction's 32-byte key. Move-only; the key bytes are wiped when it
// is destroyed or moved from (a moved-from key refuses both uses).
class SealingKey {
 public:
  SealingKey(SealingKey&& other) noexcept;
  SealingKey& operator=(SealingKey&& other) noexcept;
  ~SealingKey();

  // ChaCha20-Poly1305 with a zero nonce: ciphertext followed by the 16-byte
  // tag. Throws Error(kKeyUsed) after the first call.
  base::Bytes Seal(std::span<const uint8_t> additional, std::span<const uint8_t> plaintext);

  // The plaintext, or Error(kBadBox) when the bytes or additional data do
  // not match (also for anything shorter than a tag). The first call uses
  // the key up whatever its outcome; later calls throw Error(kKeyUsed).
  base::Bytes Open(std::span<const uint8_t> additional, std::span<const uint8_t> sealed);

 private:
  friend PairingKeys DeriveKeys(std::span<const uint8_t> secret, std::span<const uint8_t> salt);
  SealingKey() = default;
  void Wipe();

  std::array<uint8_t, kKeySize> key_{};
  bool sealed_ = true;  // both uses are granted only by DeriveKeys
  bool opened_ = true;
};

struct PairingKeys {
  SealingKey app;     // seals the app's message to the hub
  SealingKey worker;  // seals the hub's reply
};

// HKDF-SHA-256 of the secret (the SRP session key) with the salt (the
// pairing session id), once per direction with its label (pairing/labels.h).
PairingKeys DeriveKeys(std::span<const uint8_t> secret, std::span<const uint8_t> salt);

}  // namespace tavrel::pairing
