#include "pairing/seal.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstdlib>
#include <memory>
#include <string_view>
#include <utility>

#include "base/hkdf.h"
#include "pairing/labels.h"

namespace tavrel::pairing {
namespace {

constexpr uint8_t kZeroNonce[12] = {};

// OpenSSL fails these calls only on allocation failure or a broken build.
void Require(bool ok) {
  if (!ok) std::abort();
}

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

using Key = std::array<uint8_t, kKeySize>;

void Hkdf(std::span<const uint8_t> secret, std::span<const uint8_t> salt, std::string_view label, Key& out) {
  Require(base::HkdfSha256(secret, salt, label, out));
}

CipherCtx Start(const Key& key, std::span<const uint8_t> additional, bool encrypt) {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  Require(ctx != nullptr);
  Require(EVP_CipherInit_ex(ctx.get(), EVP_chacha20_poly1305(), nullptr, key.data(), kZeroNonce, encrypt) == 1);
  int n = 0;
  Require(additional.empty() ||
          EVP_CipherUpdate(ctx.get(), nullptr, &n, additional.data(), static_cast<int>(additional.size())) == 1);
  return ctx;
}

}  // namespace

SealingKey::SealingKey(SealingKey&& other) noexcept
    : key_(other.key_), sealed_(other.sealed_), opened_(other.opened_) {
  other.Wipe();
}

SealingKey& SealingKey::operator=(SealingKey&& other) noexcept {
  if (this != &other) {
    key_ = other.key_;
    sealed_ = other.sealed_;
    opened_ = other.opened_;
    other.Wipe();
  }
  return *this;
}

SealingKey::~SealingKey() { Wipe(); }

void SealingKey::Wipe() {
  OPENSSL_cleanse(key_.data(), key_.size());
  sealed_ = opened_ = true;
}

PairingKeys DeriveKeys(std::span<const uint8_t> secret, std::span<const uint8_t> salt) {
  PairingKeys keys{SealingKey(), SealingKey()};
  Hkdf(secret, salt, kAppKeyLabel, keys.app.key_);
  Hkdf(secret, salt, kWorkerKeyLabel, keys.worker.key_);
  keys.app.sealed_ = keys.app.opened_ = false;
  keys.worker.sealed_ = keys.worker.opened_ = false;
  return keys;
}

base::Bytes SealingKey::Seal(std::span<const uint8_t> additional, std::span<const uint8_t> plaintext) {
  // The zero nonce makes a second message under this key unsafe.
  if (std::exchange(sealed_, true)) throw Error(kKeyUsed);
  CipherCtx ctx = Start(key_, additional, true);
  base::Bytes out(plaintext.size() + kTagSize);
  int n = 0, tail = 0;
  Require(plaintext.empty() ||
          EVP_CipherUpdate(ctx.get(), out.data(), &n, plaintext.data(), static_cast<int>(plaintext.size())) == 1);
  Require(EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) == 1 &&
          static_cast<size_t>(n + tail) == plaintext.size());
  Require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_GET_TAG, kTagSize, out.data() + plaintext.size()) == 1);
  return out;
}

base::Bytes SealingKey::Open(std::span<const uint8_t> additional, std::span<const uint8_t> sealed) {
  // One try per key: a failed open is not retried with other bytes.
  if (std::exchange(opened_, true)) throw Error(kKeyUsed);
  if (sealed.size() < kTagSize) throw Error(kBadBox);
  size_t size = sealed.size() - kTagSize;
  CipherCtx ctx = Start(key_, additional, false);
  base::Bytes out(size);
  int n = 0, tail = 0;
  Require(size == 0 || EVP_CipherUpdate(ctx.get(), out.data(), &n, sealed.data(), static_cast<int>(size)) == 1);
  // The tag is only read by the ctrl call; OpenSSL's signature is not const.
  Require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_AEAD_SET_TAG, kTagSize,
                              const_cast<uint8_t*>(sealed.data() + size)) == 1);
  if (EVP_CipherFinal_ex(ctx.get(), out.data() + n, &tail) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    throw Error(kBadBox);
  }
  return out;
}

}  // namespace tavrel::pairing
