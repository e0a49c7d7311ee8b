// Key texts from the cloud and camera bytes through the crypto: the input up
// to the first newline is the device public key's hex, up to the second the
// client private key's; the rest is decrypted as a message (nonce first).
#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

#include "base/error.h"
#include "xiaomi/crypto/crypto.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tavrel::xiaomi::crypto;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  const size_t first = text.find('\n');
  if (first == std::string_view::npos) return 0;
  const size_t second = text.find('\n', first + 1);
  if (second == std::string_view::npos) return 0;
  try {
    const SecretKey key = CalcSharedKey(text.substr(0, first), text.substr(first + 1, second - first - 1));
    const std::span<const uint8_t> message(data + second + 1, size - second - 1);
    const size_t nonce = std::min(message.size(), kNonceSize);
    DecodeNonce(message.subspan(nonce), message.first(nonce), key.bytes());
  } catch (const tavrel::Error&) {
    // Refused keys are the expected outcome for most inputs.
  }
  return 0;
}
