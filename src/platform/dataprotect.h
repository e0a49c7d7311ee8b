// Sealing of small secrets to this machine and account.
//
// Stands in for the Windows data protection API: a secret is sealed with
// AES-256-GCM under a machine key that lives owner-only outside the data
// directory, so a copy of the data directory alone does not reveal it. The
// machine key is made on first use; a key file that is not the caller's own,
// or that others may read, is refused.
//
// A data directory's machine key has one fixed place beside it,
// MachineKeyPath(data dir), that depends on nothing in the launcher's
// environment: the service and the console run by the same account find the
// same key. A systemd unit names it with the data directory, for example
// StateDirectory=tavrel tavrel-machine-key (mode 0700).
//
// Sealed form: version byte 1, a 12-byte nonce, the ciphertext, the 16-byte
// tag. The entropy text is bound into the tag: the same text must be given
// to Unprotect. Any thread may call.
#pragma once

#include <cstdint>
#include <filesystem>
#include <span>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::platform {

// Unprotect could not recover the data: another machine key, other entropy,
// or damaged bytes.
inline constexpr Sentinel kErrUnprotect{"platform: data was protected on another machine or account"};
// No machine key where the protector looks (deleted, or never made there).
inline constexpr Sentinel kErrNoMachineKey{"platform: machine key is missing"};
// The machine key file belongs to another account, or others may read it.
inline constexpr Sentinel kErrForeignMachineKey{
    "platform: machine key belongs to another account or is not owner-only"};

// The size of the sealed form of n bytes.
constexpr size_t SealedSize(size_t n) { return 1 + 12 + n + 16; }

// "<data dir>-machine-key/machine.key": the fixed place of a data directory's
// machine key, beside it. A relative data directory is taken from the
// current directory. Throws for a data directory without a name ("/").
std::filesystem::path MachineKeyPath(const std::filesystem::path& data_dir);

// "$XDG_STATE_HOME/tavrel/machine.key", else "~/.local/state/tavrel/machine.key":
// the per-account place, which depends on the environment. Throws when
// neither can be determined.
std::filesystem::path DefaultMachineKeyPath();

class DataProtector {
 public:
  // adopt_from: where the key may have been kept before; while
  // machine_key_path holds no key, a valid owner-only key found there is
  // copied to it, so what was sealed under it still opens.
  explicit DataProtector(std::filesystem::path machine_key_path, std::filesystem::path adopt_from = {});
  // The key at MachineKeyPath(data_dir), adopting the per-account key of
  // DefaultMachineKeyPath() that earlier versions used.
  static DataProtector ForDataDir(const std::filesystem::path& data_dir);

  const std::filesystem::path& key_path() const { return key_path_; }

  // Makes the machine key when there is none. Throws kErrForeignMachineKey
  // for a key that is not the caller's own, another Error when the key
  // cannot be had or made.
  base::Bytes Protect(std::span<const uint8_t> data, std::string_view entropy = {}) const;
  // Never makes a key. Throws kErrNoMachineKey when there is none,
  // kErrForeignMachineKey for a key that is not the caller's own,
  // kErrUnprotect for sealed bytes this key cannot open, another Error when
  // the key cannot be read.
  base::Bytes Unprotect(std::span<const uint8_t> sealed, std::string_view entropy = {}) const;

 private:
  base::Bytes Key(bool create) const;
  std::filesystem::path key_path_;
  std::filesystem::path adopt_from_;
};

// Both with the machine key at DefaultMachineKeyPath().
base::Bytes Protect(std::span<const uint8_t> data, std::string_view entropy = {});
base::Bytes Unprotect(std::span<const uint8_t> sealed, std::string_view entropy = {});

}  // namespace tavrel::platform
