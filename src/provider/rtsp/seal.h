// Sealing of a manual camera's connection record (stream URLs, user name,
// password) for its row in the store: AES-256-GCM under a key derived from
// the store's providers key, with the camera id as additional data so a
// sealed text opens only under its own camera. Text form: "v1." and the
// unpadded standard base64 of the 12-byte nonce and the ciphertext (which
// ends in the 16-byte tag).
//
// The key is derived on first use and kept for the life of the object;
// safe from any thread.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::provider::rtsp {

inline constexpr Sentinel kErrConnectionDamaged{"rtsp: connection damaged"};

class Sealer {
 public:
  // `providers_key` reads (or creates) the store's 32-byte providers key; its
  // error is passed on, and a later call tries again.
  explicit Sealer(std::function<base::Bytes()> providers_key) : providers_key_(std::move(providers_key)) {}

  std::string Seal(std::string_view camera_id, std::string_view plain);
  // Throws kErrConnectionDamaged for a text that is not ours, damaged, or
  // sealed under another id or key.
  std::string Open(std::string_view camera_id, std::string_view sealed);

 private:
  base::Bytes Key();

  std::function<base::Bytes()> providers_key_;
  std::mutex mu_;  // guards key_
  std::optional<base::Bytes> key_;
};

}  // namespace tavrel::provider::rtsp
