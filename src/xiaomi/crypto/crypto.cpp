#include "xiaomi/crypto/crypto.h"

#include <sodium.h>

#include <algorithm>
#include <string>

#include "base/error.h"

namespace tavrel::xiaomi::crypto {
namespace {

// libsodium must be initialised once before its random source is used; it
// is safe to call from several threads.
void InitSodium() {
  static const bool ready = sodium_init() >= 0;
  if (!ready) throw Error("crypto: libsodium did not initialise");
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Hex into a 32-byte key, filled from the front: 62 digits give 31 bytes and
// a zero, as cameras and the cloud expect of short keys.
void DecodeKeyHex(std::string_view what, std::string_view hex, uint8_t* out) {
  if (hex.size() % 2 != 0) throw Error("crypto: " + std::string(what) + ": odd length hex text");
  if (hex.size() > 2 * kKeySize) throw Error("crypto: " + std::string(what) + ": more than 64 hex digits");
  std::fill(out, out + kKeySize, 0);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = HexDigit(hex[i]);
    const int lo = HexDigit(hex[i + 1]);
    if (hi < 0 || lo < 0) {
      sodium_memzero(out, kKeySize);
      throw Error("crypto: " + std::string(what) + ": invalid hex digit");
    }
    out[i / 2] = static_cast<uint8_t>(hi << 4 | lo);
  }
}

void CheckKey(std::span<const uint8_t> key) {
  if (key.size() != kKeySize) throw Error("crypto: key must be 32 bytes, not " + std::to_string(key.size()));
}

// ChaCha20 with the 12-byte nonce 00000000 || the 8 given bytes, counter 0.
void Xor(std::span<const uint8_t> in, const uint8_t* nonce8, std::span<const uint8_t> key, uint8_t* out) {
  if (in.empty()) return;  // no bytes, and no buffer that libsodium may be given
  uint8_t nonce[crypto_stream_chacha20_ietf_NONCEBYTES] = {};
  std::copy(nonce8, nonce8 + kNonceSize, nonce + 4);
  crypto_stream_chacha20_ietf_xor_ic(out, in.data(), in.size(), nonce, 0, key.data());
}

}  // namespace

SecretKey::~SecretKey() { sodium_memzero(key_.data(), key_.size()); }

KeyPair GenerateKey() {
  InitSodium();
  KeyPair pair;
  crypto_box_keypair(pair.public_key.data(), pair.private_key.data());
  return pair;
}

SecretKey CalcSharedKey(std::string_view device_public_hex, std::string_view client_private_hex) {
  InitSodium();
  Key device_public;
  SecretKey client_private;
  DecodeKeyHex("device public key", device_public_hex, device_public.data());
  DecodeKeyHex("client private key", client_private_hex, client_private.data());
  SecretKey shared;
  if (crypto_box_beforenm(shared.data(), device_public.data(), client_private.bytes().data()) != 0) {
    throw Error("crypto: device public key gives no shared key");
  }
  return shared;
}

std::vector<uint8_t> Encode(std::span<const uint8_t> plaintext, std::span<const uint8_t> key) {
  CheckKey(key);
  InitSodium();
  std::vector<uint8_t> out(kNonceSize + plaintext.size());
  randombytes_buf(out.data(), kNonceSize);
  Xor(plaintext, out.data(), key, out.data() + kNonceSize);
  return out;
}

std::vector<uint8_t> DecodeNonce(std::span<const uint8_t> ciphertext, std::span<const uint8_t> nonce,
                                 std::span<const uint8_t> key) {
  CheckKey(key);
  uint8_t nonce8[kNonceSize] = {};
  std::copy_n(nonce.begin(), std::min(nonce.size(), kNonceSize), nonce8);
  std::vector<uint8_t> out(ciphertext.size());
  Xor(ciphertext, nonce8, key, out.data());
  return out;
}

}  // namespace tavrel::xiaomi::crypto
