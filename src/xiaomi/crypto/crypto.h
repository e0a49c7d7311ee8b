// The key exchange and message cipher that the hub and a Xiaomi camera share:
// a fresh X25519 key pair per connection, the NaCl box precomputed key of the
// hub's private key and the camera's public key, and ChaCha20 (RFC 8439, no
// authentication tag) with an 8-byte nonce sent ahead of each message.
//
// Nothing authenticates a message: a wrong key or damaged bytes decrypt to
// wrong plaintext without an error. Every function is safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace tavrel::xiaomi::crypto {

inline constexpr size_t kKeySize = 32;
// Bytes of nonce ahead of every encrypted message.
inline constexpr size_t kNonceSize = 8;

using Key = std::array<uint8_t, kKeySize>;

// 32 secret bytes wiped from memory when the value goes away.
class SecretKey {
 public:
  SecretKey() = default;
  ~SecretKey();
  SecretKey(const SecretKey& other) = default;
  SecretKey& operator=(const SecretKey& other) = default;

  std::span<const uint8_t, kKeySize> bytes() const { return key_; }
  uint8_t* data() { return key_.data(); }

 private:
  Key key_{};
};

struct KeyPair {
  Key public_key{};
  SecretKey private_key;
};

// A new key pair from the secure random source (NaCl box key generation).
KeyPair GenerateKey();

// The shared key of a connection: the camera's public key and the hub's
// private key, each as hex text, through X25519 and HSalsa20 (NaCl's
// crypto_box_beforenm). Hex texts of fewer than 64 digits fill the key from
// the front and leave the rest zero. Throws tavrel::Error "crypto: ..." for an
// odd length, a character that is not a hex digit, more than 64 digits, or a
// public key that gives an all-zero X25519 result.
SecretKey CalcSharedKey(std::string_view device_public_hex, std::string_view client_private_hex);

// 8 fresh random bytes followed by the plaintext XORed with the key stream of
// (key, nonce = 4 zero bytes + those 8 bytes), counter 0. Throws
// tavrel::Error when the key is not 32 bytes.
std::vector<uint8_t> Encode(std::span<const uint8_t> plaintext, std::span<const uint8_t> key);

// The ciphertext XORed with the key stream of (key, nonce = 4 zero bytes +
// the first 8 bytes of `nonce`, zero where it is shorter), counter 0. To
// decrypt an Encode result pass its bytes from 8 on and its first 8 bytes.
// Throws tavrel::Error when the key is not 32 bytes.
std::vector<uint8_t> DecodeNonce(std::span<const uint8_t> ciphertext, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> key);

}  // namespace tavrel::xiaomi::crypto
