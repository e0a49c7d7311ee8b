// Notify keys at rest: each phone's 32-byte notify key is kept sealed with
// AES-256-GCM under a sealing key derived once from the store's "providers"
// key, with the device id as additional data, so a row copied onto another
// device id does not open.
//
// Neither a key, its sealed text nor the sealing key is ever logged or put
// into an error text. Any thread may call; one lock guards the cached key.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::worker {

// Mixed in front of the providers key; 22 bytes ending with NUL. Never
// change it: every sealed notify key depends on it.
inline constexpr std::string_view kNotifySealLabel{"tavrel-notify-seal-v1\0", 22};
static_assert(kNotifySealLabel.size() == 22 && kNotifySealLabel.back() == '\0');

inline constexpr size_t kNotifyKeyBytes = 32;
inline constexpr Sentinel kErrNotifyKeyUnreadable{"worker: notify key unreadable"};

class NotifySealer {
 public:
  // providers_key reads the store's providers key; it may throw, and is
  // asked again at the next use until it answers.
  explicit NotifySealer(std::function<base::Bytes()> providers_key) : providers_key_(std::move(providers_key)) {}

  // Base64 (standard alphabet) of nonce ‖ ciphertext ‖ tag: 80 characters
  // for a 32-byte key. Throws the providers key's error.
  std::string Seal(std::string_view device_id, std::span<const uint8_t> key);
  // The key; throws kErrNotifyKeyUnreadable for a text that is not sealed
  // form, or one that does not open under this device id.
  base::Bytes Open(std::string_view device_id, std::string_view sealed);

 private:
  base::Bytes SealingKey();

  std::function<base::Bytes()> providers_key_;
  std::mutex mu_;
  std::optional<base::Bytes> key_;  // guarded by mu_; set on the first derivation that worked
};

}  // namespace tavrel::worker
