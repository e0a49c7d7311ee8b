#include "platform/dataprotect.h"

#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <mutex>

#include "base/files.h"
#include "base/ids.h"

namespace tavrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;
constexpr size_t kNonceSize = 12;
constexpr size_t kTagSize = 16;

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

CipherCtx NewCtx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
  if (!ctx) throw Error("platform: cipher context unavailable");
  return ctx;
}

int Len(size_t n) {
  if (n > static_cast<size_t>(INT32_MAX)) throw Error("platform: data too large to seal");
  return static_cast<int>(n);
}

void CheckOwnerOnly(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throw Error("platform: stat machine key " + path.string());
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw Error("platform: machine key " + path.string() + " is not an owner-only file of this user");
  }
}

std::optional<base::Bytes> ParseKey(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto key = base::HexDecode(t);
  if (!key || key->size() != kKeySize) return std::nullopt;
  return key;
}

// Serialises first creation within the process; CreateFileAtomic settles
// races with other processes.
std::mutex g_create_mu;

base::Bytes LoadOrCreateKey(const fs::path& path) {
  std::lock_guard lock(g_create_mu);
  auto text = base::ReadFile(path);
  if (!text) {
    base::MakeOwnerOnlyDir(path.parent_path());
    auto key = base::RandomBytes(kKeySize);
    if (base::CreateFileAtomic(path, base::HexEncode(key) + "\n")) return key;
    text = base::ReadFile(path);
    if (!text) throw Error("platform: machine key " + path.string() + " vanished");
  }
  CheckOwnerOnly(path);
  auto key = ParseKey(*text);
  if (!key) throw Error("platform: machine key " + path.string() + " is damaged");
  return *key;
}

base::Bytes LoadKey(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) throw Error(kErrUnprotect);
  CheckOwnerOnly(path);
  auto key = ParseKey(*text);
  if (!key) throw Error("platform: machine key " + path.string() + " is damaged");
  return *key;
}

fs::path FromEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return {};
  fs::path p(v);
  return p.is_absolute() ? p : fs::path();
}

}  // namespace

fs::path DefaultMachineKeyPath() {
  if (fs::path state = FromEnv("XDG_STATE_HOME"); !state.empty()) return state / "tavrel" / "machine.key";
  if (fs::path home = FromEnv("HOME"); !home.empty()) return home / ".local" / "state" / "tavrel" / "machine.key";
  throw Error("platform: no state directory for the machine key");
}

DataProtector::DataProtector(fs::path machine_key_path) : key_path_(std::move(machine_key_path)) {}

base::Bytes DataProtector::Protect(std::span<const uint8_t> data, std::string_view entropy) const {
  base::Bytes key = LoadOrCreateKey(key_path_);
  base::Bytes out(1 + kNonceSize + data.size() + kTagSize);
  out[0] = kVersion;
  uint8_t* nonce = out.data() + 1;
  uint8_t* ct = nonce + kNonceSize;
  base::RandomBytes(nonce, kNonceSize);

  CipherCtx ctx = NewCtx();
  int n = 0;
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      (!entropy.empty() && EVP_EncryptUpdate(ctx.get(), nullptr, &n, base::AsBytes(entropy).data(),
                                             Len(entropy.size())) != 1) ||
      EVP_EncryptUpdate(ctx.get(), ct, &n, data.data(), Len(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.get(), ct + n, &n) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagSize, ct + data.size()) != 1) {
    throw Error("platform: sealing failed");
  }
  return out;
}

base::Bytes DataProtector::Unprotect(std::span<const uint8_t> sealed, std::string_view entropy) const {
  if (sealed.size() < 1 + kNonceSize + kTagSize || sealed[0] != kVersion) throw Error(kErrUnprotect);
  base::Bytes key = LoadKey(key_path_);
  const uint8_t* nonce = sealed.data() + 1;
  const uint8_t* ct = nonce + kNonceSize;
  size_t ct_size = sealed.size() - 1 - kNonceSize - kTagSize;
  base::Bytes tag(ct + ct_size, ct + ct_size + kTagSize);
  base::Bytes out(ct_size);

  CipherCtx ctx = NewCtx();
  int n = 0;
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) != 1 ||
      (!entropy.empty() && EVP_DecryptUpdate(ctx.get(), nullptr, &n, base::AsBytes(entropy).data(),
                                             Len(entropy.size())) != 1) ||
      EVP_DecryptUpdate(ctx.get(), out.data(), &n, ct, Len(ct_size)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagSize, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), out.data() + n, &n) != 1) {
    throw Error(kErrUnprotect);
  }
  return out;
}

base::Bytes Protect(std::span<const uint8_t> data, std::string_view entropy) {
  return DataProtector(DefaultMachineKeyPath()).Protect(data, entropy);
}

base::Bytes Unprotect(std::span<const uint8_t> sealed, std::string_view entropy) {
  return DataProtector(DefaultMachineKeyPath()).Unprotect(sealed, entropy);
}

}  // namespace tavrel::platform
