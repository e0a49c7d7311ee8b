#include "platform/dataprotect.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>

#include "base/aes_gcm.h"
#include "base/files.h"
#include "base/ids.h"

namespace tavrel::platform {
namespace {

namespace fs = std::filesystem;

constexpr uint8_t kVersion = 1;
constexpr size_t kKeySize = 32;

// Whether the key file is there; throws kErrForeignMachineKey when it is not
// an owner-only file of this account.
bool Present(const fs::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return false;
    throw Error("platform: stat machine key " + path.string() + ": " + std::strerror(errno));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    throw Error::Detailed(kErrForeignMachineKey, ": " + path.string());
  }
  return true;
}

std::optional<base::Bytes> ParseKey(const std::string& text) {
  std::string_view t = text;
  while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.remove_suffix(1);
  auto key = base::HexDecode(t);
  if (!key || key->size() != kKeySize) return std::nullopt;
  return key;
}

base::Bytes ReadKey(const fs::path& path) {
  auto text = base::ReadFile(path);
  if (!text) throw Error::Detailed(kErrNoMachineKey, ": " + path.string());
  auto key = ParseKey(*text);
  if (!key) throw Error("platform: machine key " + path.string() + " is damaged");
  return *key;
}

// Copies a usable key from where it was kept before; false when there is
// none. A racing creator's key wins.
bool Adopt(const fs::path& from, const fs::path& to) {
  if (from.empty() || from == to) return false;
  try {
    if (!Present(from)) return false;
    base::Bytes key = ReadKey(from);
    base::MakeOwnerOnlyDir(to.parent_path());
    base::CreateFileAtomic(to, base::HexEncode(key) + "\n");
    return true;
  } catch (const std::exception&) {
    return false;  // not this account's, or damaged: nothing to carry over
  }
}

// Serialises first creation within the process; CreateFileAtomic settles
// races with other processes.
std::mutex g_create_mu;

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

fs::path MachineKeyPath(const fs::path& data_dir) {
  fs::path dir = fs::absolute(data_dir).lexically_normal();
  if (!dir.has_filename()) dir = dir.parent_path();  // a trailing separator
  if (!dir.has_filename()) throw Error("platform: data directory " + data_dir.string() + " has no name");
  return dir.parent_path() / (dir.filename().string() + "-machine-key") / "machine.key";
}

DataProtector::DataProtector(fs::path machine_key_path, fs::path adopt_from)
    : key_path_(std::move(machine_key_path)), adopt_from_(std::move(adopt_from)) {}

DataProtector DataProtector::ForDataDir(const fs::path& data_dir) {
  fs::path earlier;
  try {
    earlier = DefaultMachineKeyPath();
  } catch (const Error&) {
    // no per-account place in this environment: nothing to adopt
  }
  return DataProtector(MachineKeyPath(data_dir), earlier);
}

base::Bytes DataProtector::Key(bool create) const {
  std::lock_guard lock(g_create_mu);
  if (!Present(key_path_) && !Adopt(adopt_from_, key_path_)) {
    if (!create) throw Error::Detailed(kErrNoMachineKey, ": " + key_path_.string());
    base::MakeOwnerOnlyDir(key_path_.parent_path());
    auto key = base::RandomBytes(kKeySize);
    if (base::CreateFileAtomic(key_path_, base::HexEncode(key) + "\n")) return key;
  }
  // Adopted, or made by a racing process: checked like any key found here.
  if (!Present(key_path_)) throw Error::Detailed(kErrNoMachineKey, ": " + key_path_.string());
  return ReadKey(key_path_);
}

base::Bytes DataProtector::Protect(std::span<const uint8_t> data, std::string_view entropy) const {
  base::Bytes key = Key(true);
  base::Bytes out{kVersion};
  base::Bytes sealed = base::SealAesGcm(key, data, base::AsBytes(entropy));
  out.insert(out.end(), sealed.begin(), sealed.end());
  return out;
}

base::Bytes DataProtector::Unprotect(std::span<const uint8_t> sealed, std::string_view entropy) const {
  if (sealed.size() < 1 + base::kGcmNonceBytes + base::kGcmTagBytes || sealed[0] != kVersion) throw Error(kErrUnprotect);
  base::Bytes key = Key(false);
  std::optional<base::Bytes> out = base::OpenAesGcm(key, sealed.subspan(1), base::AsBytes(entropy));
  if (!out) throw Error(kErrUnprotect);
  return std::move(*out);
}

base::Bytes Protect(std::span<const uint8_t> data, std::string_view entropy) {
  return DataProtector(DefaultMachineKeyPath()).Protect(data, entropy);
}

base::Bytes Unprotect(std::span<const uint8_t> sealed, std::string_view entropy) {
  return DataProtector(DefaultMachineKeyPath()).Unprotect(sealed, entropy);
}

}  // namespace tavrel::platform
