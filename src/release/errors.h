// Failures of the self-update, reported as short codes that the admin
// channel and the console pass on ("bad_signature", "http_404", ...).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::release {

class UpdateError : public Error {
 public:
  // what() is the code, or a longer text that starts with it.
  explicit UpdateError(std::string code, const std::string& message = "")
      : Error(message.empty() ? code : message, "release.UpdateError"), code_(std::move(code)) {}
  const std::string& code() const noexcept { return code_; }

 private:
  std::string code_;
};

inline constexpr std::string_view kNoReleaseKey = "no_release_key";
inline constexpr std::string_view kBadEnvelope = "bad_envelope";
inline constexpr std::string_view kBadSignature = "bad_signature";
inline constexpr std::string_view kNotNewer = "not_newer";
inline constexpr std::string_view kMinVersion = "min_version";
inline constexpr std::string_view kNoArtifact = "no_artifact";
inline constexpr std::string_view kBadSize = "bad_size";
inline constexpr std::string_view kBadHash = "bad_hash";
inline constexpr std::string_view kBadUrl = "bad_url";
inline constexpr std::string_view kUnreachable = "unreachable";
inline constexpr std::string_view kTooLarge = "too_large";

[[noreturn]] inline void Fail(std::string_view code) { throw UpdateError(std::string(code)); }

}  // namespace tavrel::release
