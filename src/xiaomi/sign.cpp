#include "xiaomi/sign.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <array>

#include "base/error.h"

namespace tavrel::xiaomi {
namespace {

// The cloud drops this much of the RC4 key stream before using it: the
// first bytes of RC4 leak key bits.
constexpr size_t kRc4Drop = 1024;

// Plain RC4 (the cloud's cipher; OpenSSL 3 keeps it only in its legacy
// provider, and a dozen lines do not justify loading that).
class Rc4 {
 public:
  explicit Rc4(std::span<const uint8_t> key) {
    for (int k = 0; k < 256; ++k) s_[k] = uint8_t(k);
    uint8_t j = 0;
    for (int k = 0; k < 256; ++k) {
      j = uint8_t(j + s_[k] + key[k % key.size()]);
      std::swap(s_[k], s_[j]);
    }
  }
  ~Rc4() { OPENSSL_cleanse(s_.data(), s_.size()); }
  uint8_t Next() {
    i_ = uint8_t(i_ + 1);
    j_ = uint8_t(j_ + s_[i_]);
    std::swap(s_[i_], s_[j_]);
    return s_[uint8_t(s_[i_] + s_[j_])];
  }

 private:
  std::array<uint8_t, 256> s_;
  uint8_t i_ = 0, j_ = 0;
};

std::string First(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? "" : it->second;
}

}  // namespace

base::Bytes GenNonce(int64_t now_ms) {
  base::Bytes nonce(kNonceSize);
  if (RAND_bytes(nonce.data(), 8) != 1) throw Error("xiaomi: no random bytes");
  const uint32_t minutes = uint32_t(now_ms / 60'000);
  for (int k = 0; k < 4; ++k) nonce[8 + k] = uint8_t(minutes >> (24 - 8 * k));
  return nonce;
}

base::Bytes GenSignedNonce(std::span<const uint8_t> ssecurity, std::span<const uint8_t> nonce) {
  base::Bytes joined(ssecurity.begin(), ssecurity.end());
  joined.insert(joined.end(), nonce.begin(), nonce.end());
  base::Bytes out(SHA256_DIGEST_LENGTH);
  SHA256(joined.data(), joined.size(), out.data());
  OPENSSL_cleanse(joined.data(), joined.size());
  return out;
}

base::Bytes Crypt(std::span<const uint8_t> signed_nonce, std::span<const uint8_t> data) {
  if (signed_nonce.empty()) throw Error("xiaomi: empty signing key");
  Rc4 rc4(signed_nonce);
  for (size_t k = 0; k < kRc4Drop; ++k) rc4.Next();
  base::Bytes out(data.begin(), data.end());
  for (auto& b : out) b ^= rc4.Next();
  return out;
}

std::string GenSignature64(std::string_view method, std::string_view path,
                           const std::map<std::string, std::string>& values, std::span<const uint8_t> signed_nonce) {
  std::string text = std::string(method) + "&" + std::string(path) + "&data=" + First(values, "data");
  if (values.contains("rc4_hash__")) text += "&rc4_hash__=" + First(values, "rc4_hash__");
  text += "&" + base::Base64Encode(signed_nonce);
  uint8_t digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const uint8_t*>(text.data()), text.size(), digest);
  return base::Base64Encode({digest, sizeof digest});
}

std::map<std::string, std::string> SignForm(std::string_view path, std::string_view data,
                                            std::span<const uint8_t> ssecurity, std::span<const uint8_t> nonce) {
  const base::Bytes signed_nonce = GenSignedNonce(ssecurity, nonce);
  std::map<std::string, std::string> values{{"data", std::string(data)}};
  values["rc4_hash__"] = GenSignature64("POST", path, values, signed_nonce);
  for (auto& [key, value] : values) value = base::Base64Encode(Crypt(signed_nonce, base::AsBytes(value)));
  values["signature"] = GenSignature64("POST", path, values, signed_nonce);
  values["_nonce"] = base::Base64Encode(nonce);
  return values;
}

}  // namespace tavrel::xiaomi
