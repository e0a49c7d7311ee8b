// The two failures of share documents and viewer signatures.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrel::sharing {

// The bytes or text break the format or a rule of the document.
inline constexpr Sentinel kMalformed{"sharing: malformed"};
// A well-formed document or signature that the key does not verify.
inline constexpr Sentinel kBadSignature{"sharing: bad signature"};

// A viewer signature outside the time window: Is(kBadSignature) holds, and
// the text is "sharing: bad signature: time <t> is off".
class TimeOffError : public Error {
 public:
  explicit TimeOffError(int64_t signed_time)
      : Error(kBadSignature), text_(std::string(kBadSignature.text) + ": time " + std::to_string(signed_time) + " is off") {}
  const char* what() const noexcept override { return text_.c_str(); }

 private:
  std::string text_;
};

}  // namespace tavrel::sharing
