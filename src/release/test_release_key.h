// Test-only Ed25519 release key: signs envelopes and artifacts the way the
// release server does.
#pragma once

#include <openssl/evp.h>

#include <stdexcept>
#include <string>

#include "base/encoding.h"
#include "release/manifest.h"

namespace tavrel::release::testing {

class ReleaseKey {
 public:
  ReleaseKey() : key_(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519")) {
    size_t len = pub_.size();
    if (key_ == nullptr || EVP_PKEY_get_raw_public_key(key_, pub_.data(), &len) != 1) {
      throw std::runtime_error("keygen failed");
    }
  }
  ~ReleaseKey() { EVP_PKEY_free(key_); }
  ReleaseKey(const ReleaseKey&) = delete;
  ReleaseKey& operator=(const ReleaseKey&) = delete;

  const PublicKey& Public() const { return pub_; }
  std::string PublicText() const { return base::Base64Encode(pub_); }

  base::Bytes Sign(std::string_view data) const {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    base::Bytes sig(64);
    size_t len = sig.size();
    EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key_);
    EVP_DigestSign(ctx, sig.data(), &len, reinterpret_cast<const uint8_t*>(data.data()), data.size());
    EVP_MD_CTX_free(ctx);
    return sig;
  }

  std::string Envelope(std::string_view payload) const {
    return "{\"payload\":\"" + base::Base64Encode(base::AsBytes(payload)) + "\",\"signature\":\"" +
           base::Base64Encode(Sign(payload)) + "\"}";
  }

  // An artifact record for program served at url.
  Artifact ArtifactFor(std::string_view program, std::string url) const;

 private:
  EVP_PKEY* key_;
  PublicKey pub_{};
};

inline Artifact ReleaseKey::ArtifactFor(std::string_view program, std::string url) const {
  uint8_t digest[32];
  unsigned len = 0;
  EVP_Digest(program.data(), program.size(), digest, &len, EVP_sha256(), nullptr);
  return {std::move(url), static_cast<int64_t>(program.size()), base::HexEncode(digest),
          base::Base64Encode(Sign(program))};
}

}  // namespace tavrel::release::testing
