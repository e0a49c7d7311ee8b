#include "base/ids.h"

#include <openssl/rand.h>
#include <openssl/sha.h>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::base {

void RandomBytes(uint8_t* out, size_t size) {
  if (size > 0 && RAND_bytes(out, static_cast<int>(size)) != 1) {
    throw Error("tavrel: secure random source failed");
  }
}

std::vector<uint8_t> RandomBytes(size_t size) {
  std::vector<uint8_t> out(size);
  RandomBytes(out.data(), out.size());
  return out;
}

namespace {
std::string RandomHex(size_t digits) {
  auto bytes = RandomBytes((digits + 1) / 2);
  return HexEncode(bytes).substr(0, digits);
}
}  // namespace

std::string NewId(std::string_view prefix) { return std::string(prefix) + RandomHex(16); }

std::string NewSessionId() { return "rtc_" + RandomHex(12); }

std::string WorkerId(std::string_view public_key) {
  uint8_t digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(public_key.data()), public_key.size(), digest);
  return HexEncode({digest, 16});
}

bool IsId(std::string_view text, std::string_view prefix, size_t digits) {
  if (text.size() != prefix.size() + digits || text.substr(0, prefix.size()) != prefix) return false;
  for (char c : text.substr(prefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

}  // namespace tavrel::base
