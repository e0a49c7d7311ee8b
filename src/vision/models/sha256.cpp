#include "vision/models/sha256.h"

#include <openssl/evp.h>

#include <cstdint>
#include <span>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::vision::models {

Sha256::Sha256() : ctx_(EVP_MD_CTX_new(), EVP_MD_CTX_free) {
  if (!ctx_ || EVP_DigestInit_ex(ctx_.get(), EVP_sha256(), nullptr) != 1) throw Error("models: SHA-256 unavailable");
}

void Sha256::Update(std::string_view data) { EVP_DigestUpdate(ctx_.get(), data.data(), data.size()); }

std::string Sha256::Hex() {
  uint8_t digest[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_DigestFinal_ex(ctx_.get(), digest, &len);
  return base::HexEncode(std::span(digest, len));
}

std::string Sha256::Of(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.Hex();
}

}  // namespace tavrel::vision::models
