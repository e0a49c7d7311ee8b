// The 32-byte key files of the data directory.
#include <mutex>

#include "base/files.h"
#include "base/ids.h"
#include "base/log.h"
#include "base/text.h"
#include "platform/dataprotect.h"
#include "store/keyfile_lock.h"
#include "store/secure.h"
#include "store/store.h"

namespace tavrel::store {
namespace {

namespace fs = std::filesystem;

constexpr size_t kKeySize = 32;
constexpr std::string_view kPrefix = "dpapi:";
// Bound into every sealed key file; changing it makes them all unreadable.
constexpr std::string_view kEntropy = "tavrelon-key-files";
static_assert(kEntropy.size() == 18);

// The data directory's own machine key: the same for the console and the
// service of one account, whatever their environment.
platform::DataProtector Protector(const fs::path& dir) { return platform::DataProtector::ForDataDir(dir); }

std::string Encode(const fs::path& dir, const base::Bytes& key) {
  try {
    base::Bytes sealed = Protector(dir).Protect(key, kEntropy);
    return std::string(kPrefix) + base::Base64Encode(sealed) + "\n";
  } catch (const std::exception& e) {
    log::Warn("store: key file kept unsealed", {log::Err(e)});
    return base::HexEncode(key) + "\n";
  }
}

void Reseal(const fs::path& dir, const fs::path& path, const base::Bytes& key) {
  try {
    WriteSecret(path, Encode(dir, key));
  } catch (const std::exception& e) {
    log::Warn("store: reseal key file", {{"file", path.filename().string()}, log::Err(e)});
  }
}

base::Bytes Decode(const fs::path& dir, const fs::path& path, std::string_view text, std::string_view label) {
  Error damaged("store: " + std::string(label) + " key file is damaged");
  text = base::Trim(text);
  if (text.starts_with(kPrefix)) {
    auto sealed = base::Base64Decode(text.substr(kPrefix.size()));
    if (!sealed) throw damaged;
    base::Bytes key;
    bool earlier = false;
    try {
      key = Protector(dir).Unprotect(*sealed, kEntropy);
    } catch (const std::exception&) {
      // Earlier versions sealed key files under the account's key of the
      // launcher's environment; such a file opens with it and is sealed
      // again under the data directory's key.
      try {
        key = platform::Unprotect(*sealed, kEntropy);
        earlier = true;
      } catch (const std::exception&) {
        key.clear();
      }
    }
    if (key.size() != kKeySize) {
      throw Error("store: " + std::string(label) + " key file was protected on another machine or account");
    }
    if (earlier) Reseal(dir, path, key);
    return key;
  }
  auto key = base::HexDecode(text);
  if (!key || key->size() != kKeySize) throw damaged;
  Reseal(dir, path, *key);
  return *key;
}

base::Bytes SecretKey(const fs::path& dir, std::string_view file, std::string_view label) {
  fs::path path = dir / fs::path(file);
  // One creator at a time in this process; the exclusive create settles a
  // race with another process, whose key then wins.
  std::lock_guard lock(KeyFileMutex());
  auto text = base::ReadFile(path);
  if (!text) {
    base::Bytes key = base::RandomBytes(kKeySize);
    if (base::CreateFileAtomic(path, Encode(dir, key))) return key;
    text = base::ReadFile(path);
    if (!text) throw Error("store: " + std::string(label) + " key file vanished");
  }
  SecureFile(path, false);
  return Decode(dir, path, *text, label);
}

}  // namespace

std::mutex& KeyFileMutex() {
  static std::mutex mu;
  return mu;
}

base::Bytes Store::GalleryKey() { return SecretKey(dir_, "gallery.key", "gallery"); }
base::Bytes Store::ProvidersKey() { return SecretKey(dir_, "providers.key", "providers"); }

}  // namespace tavrel::store
