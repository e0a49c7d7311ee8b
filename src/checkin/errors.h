// Errors of the check-in package, compared by identity (IsSentinel).
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavrel::checkin {

inline constexpr Sentinel kErrKeySize{"checkin: gallery key must be 32 bytes"};
// A value that was never sealed (no "v1." in front).
inline constexpr Sentinel kErrNotSealed{"checkin: not sealed"};
// A sealed value that does not open: bad base64, too short, another key,
// field or record.
inline constexpr Sentinel kErrDamaged{"checkin: damaged"};
// Every refusal of a setting, point or greeting: "checkin: invalid: <message>".
inline constexpr Sentinel kErrInvalid{"checkin: invalid"};

// The validation error "checkin: invalid: <message>".
inline Error Invalid(std::string_view message) {
  return Error::Detailed(kErrInvalid, ": " + std::string(message), "checkin.Invalid");
}

// The message of a validation error without the sentinel's text, colon and
// space; any other error's text unchanged.
inline std::string InvalidMessage(const Error& e) {
  std::string text = e.what();
  const std::string prefix = std::string(kErrInvalid.text) + ": ";
  if (e.Is(kErrInvalid) && text.starts_with(prefix)) return text.substr(prefix.size());
  return text;
}

}  // namespace tavrel::checkin
