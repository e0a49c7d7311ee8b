// Sealing of small secrets to this machine and account.
//
// Stands in for the Windows data protection API: a secret is sealed with
// AES-256-GCM under a machine key that lives owner-only outside the data
// directory, so a copy of the data directory alone does not reveal it. The
// machine key is made on first use; a key file that is not the caller's own,
// or that others may read, is refused.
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

// "$XDG_STATE_HOME/tavrel/machine.key", else "~/.local/state/tavrel/machine.key".
// Throws when neither can be determined.
std::filesystem::path DefaultMachineKeyPath();

class DataProtector {
 public:
  explicit DataProtector(std::filesystem::path machine_key_path);

  // Throws tavrel::Error when the machine key cannot be had or made.
  base::Bytes Protect(std::span<const uint8_t> data, std::string_view entropy = {}) const;
  // Throws kErrUnprotect for sealed bytes it cannot open, another Error when
  // the machine key cannot be read.
  base::Bytes Unprotect(std::span<const uint8_t> sealed, std::string_view entropy = {}) const;

 private:
  std::filesystem::path key_path_;
};

// Both with the machine key at DefaultMachineKeyPath().
base::Bytes Protect(std::span<const uint8_t> data, std::string_view entropy = {});
base::Bytes Unprotect(std::span<const uint8_t> sealed, std::string_view entropy = {});

}  // namespace tavrel::platform
