// The hub's long-lived Ed25519 identity.
//
// Created on first start in identity.json and never changed afterwards; a
// factory reset deletes the file. Immutable once loaded, so any thread may
// use it without a lock.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::platform {
class DataProtector;
}

namespace tavrel::cloud {

// Mixed into what the identity signs so a signature made for one purpose
// never passes for another; the cloud service and remote viewers verify with
// the same texts.
inline constexpr std::string_view kRequestSigningLabel = "tavrel-worker-auth-v1\n";
inline constexpr std::string_view kAnswerSigningLabel = "tavrel-answer-v1\n";

class Identity {
 public:
  // The identity stored at path; when the file does not exist a new one is
  // created (exclusively: an existing identity is never overwritten). The
  // seed is kept sealed by the machine's data protection: the worker and
  // the console pass DataProtector::ForDataDir of the data directory, whose
  // key does not depend on the launcher's environment. Throws tavrel::Error:
  //   "tavrel: identity <path>: <json error>"  content is not JSON
  //   "tavrel: identity <path> is corrupt"     no 32-byte seed in it
  //   the protector's sentinel, wrapped with what to do, when the sealed
  //   seed does not open: platform::kErrNoMachineKey,
  //   kErrForeignMachineKey or kErrUnprotect (another machine key)
  static std::shared_ptr<const Identity> LoadOrCreate(const std::filesystem::path& path,
                                                     const platform::DataProtector& protector);
  // An identity from a 32-byte seed; for tests and tools.
  static std::shared_ptr<const Identity> FromSeed(std::span<const uint8_t> seed);

  ~Identity();
  Identity(const Identity&) = delete;
  Identity& operator=(const Identity&) = delete;

  const std::array<uint8_t, 32>& PublicKey() const { return public_key_; }
  // 32 lower-case hex digits of SHA-256(public key).
  const std::string& WorkerId() const { return worker_id_; }
  // The first 16 hex digits of SHA-256(public key) as "xxxx-xxxx-xxxx-xxxx".
  std::string KeyFingerprint() const;
  // The raw 64-byte Ed25519 signature of message.
  base::Bytes Sign(std::span<const uint8_t> message) const;
  // The Authorization value of one cloud request: method in upper case, the
  // escaped request path exactly as sent (no query), the current time.
  std::string AuthHeader(std::string_view method, std::string_view escaped_path, int64_t now_ms) const;
  // The signature sent with an SDP answer to a remote viewer.
  std::string SignAnswer(std::string_view session_id, std::string_view sdp) const;

 private:
  struct Key;
  explicit Identity(std::span<const uint8_t> seed);
  std::unique_ptr<Key> key_;
  std::array<uint8_t, 32> public_key_{};
  std::string worker_id_;
};

}  // namespace tavrel::cloud
