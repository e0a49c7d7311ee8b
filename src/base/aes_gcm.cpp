#include "base/aes_gcm.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <climits>
#include <memory>

#include "base/error.h"
#include "base/ids.h"

namespace tavrel::base {
namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw Error("aes-gcm: no cipher context");
  return ctx;
}

bool Fits(size_t n) { return n <= static_cast<size_t>(INT_MAX); }

// Fetched once: the implicit fetch behind EVP_aes_256_gcm() looks the
// algorithm up again on every call, about half the cost of a short value.
const EVP_CIPHER* AesGcm() {
  static EVP_CIPHER* cipher = EVP_CIPHER_fetch(nullptr, "AES-256-GCM", nullptr);
  if (cipher == nullptr) throw Error("aes-gcm: no cipher");
  return cipher;
}

}  // namespace

Bytes SealAesGcm(std::span<const uint8_t> key, std::span<const uint8_t> plain, std::span<const uint8_t> aad) {
  if (key.size() != 32) throw Error("aes-gcm: the key must be 32 bytes");
  if (!Fits(plain.size()) || !Fits(aad.size())) throw Error("aes-gcm: too large to seal");
  Bytes out(kGcmNonceBytes + plain.size() + kGcmTagBytes);
  RandomBytes(out.data(), kGcmNonceBytes);
  uint8_t* ct = out.data() + kGcmNonceBytes;
  CipherCtx ctx = NewCtx();
  int n = 0;
  const bool ok =
      EVP_EncryptInit_ex(ctx.get(), AesGcm(), nullptr, key.data(), out.data()) == 1 &&
      (aad.empty() || EVP_EncryptUpdate(ctx.get(), nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_EncryptUpdate(ctx.get(), ct, &n, plain.data(), static_cast<int>(plain.size())) == 1 &&
      EVP_EncryptFinal_ex(ctx.get(), ct + n, &n) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagBytes, ct + plain.size()) == 1;
  if (!ok) throw Error("aes-gcm: sealing failed");
  return out;
}

std::optional<Bytes> OpenAesGcm(std::span<const uint8_t> key, std::span<const uint8_t> sealed,
                                std::span<const uint8_t> aad) {
  if (key.size() != 32) return std::nullopt;
  return AesGcmOpener(key).Open(sealed, aad);
}

struct AesGcmOpener::Context {
  CipherCtx ctx = NewCtx();
};

AesGcmOpener::AesGcmOpener(std::span<const uint8_t> key) : ctx_(std::make_unique<Context>()) {
  if (key.size() != 32) throw Error("aes-gcm: the key must be 32 bytes");
  // The key alone: each value sets its own nonce and keeps this schedule.
  if (EVP_DecryptInit_ex(ctx_->ctx.get(), AesGcm(), nullptr, key.data(), nullptr) != 1) {
    throw Error("aes-gcm: no cipher context");
  }
}

AesGcmOpener::~AesGcmOpener() = default;

std::optional<Bytes> AesGcmOpener::Open(std::span<const uint8_t> sealed, std::span<const uint8_t> aad) {
  Bytes out;
  if (!OpenInto(sealed, aad, out)) return std::nullopt;
  return out;
}

bool AesGcmOpener::OpenInto(std::span<const uint8_t> sealed, std::span<const uint8_t> aad, Bytes& out) {
  if (sealed.size() < kGcmNonceBytes + kGcmTagBytes || !Fits(sealed.size()) || !Fits(aad.size())) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
    return false;
  }
  const size_t ct_size = sealed.size() - kGcmNonceBytes - kGcmTagBytes;
  const uint8_t* ct = sealed.data() + kGcmNonceBytes;
  uint8_t tag[kGcmTagBytes];
  std::copy(ct + ct_size, ct + ct_size + kGcmTagBytes, tag);
  // The last value's bytes are overwritten, and those past this one wiped:
  // no byte of it stays in the room behind out's end.
  if (out.size() > ct_size) OPENSSL_cleanse(out.data() + ct_size, out.size() - ct_size);
  out.resize(ct_size);
  EVP_CIPHER_CTX* ctx = ctx_->ctx.get();
  int n = 0;
  const bool ok =
      EVP_DecryptInit_ex(ctx, nullptr, nullptr, nullptr, sealed.data()) == 1 &&
      (aad.empty() || EVP_DecryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size())) == 1) &&
      EVP_DecryptUpdate(ctx, out.data(), &n, ct, static_cast<int>(ct_size)) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, kGcmTagBytes, tag) == 1 &&
      EVP_DecryptFinal_ex(ctx, out.data() + n, &n) == 1;
  if (!ok) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return ok;
}

}  // namespace tavrel::base
