// Provider errors: named conditions compared by identity, the sign-in
// challenge and the refusal of invalid input.
#pragma once

#include <string>

#include "base/encoding.h"
#include "base/error.h"

namespace tavrel::provider {

inline constexpr Sentinel kErrNoControl{"provider: this camera's connection takes no control commands"};
inline constexpr Sentinel kErrSpeakerBusy{"provider: the camera's speaker is busy"};
inline constexpr Sentinel kErrNoPendingChallenge{"provider: no pending sign-in challenge of this kind"};
inline constexpr Sentinel kErrAccountOrPassword{"provider: account or password not accepted"};
inline constexpr Sentinel kErrCodeNotAccepted{"provider: code not accepted"};
inline constexpr Sentinel kErrNoAccount{"provider: no account"};
inline constexpr Sentinel kErrNotSupported{"provider: not supported"};

// "captcha", "email" or "phone".
using ChallengeKind = std::string;

// A sign-in that needs more from the user: a captcha picture to read, or a
// code sent to an e-mail address or phone number.
class Challenge : public Error {
 public:
  Challenge(ChallengeKind kind, base::Bytes captcha, std::string target);
  const ChallengeKind& kind() const { return kind_; }
  const base::Bytes& captcha() const { return captcha_; }
  const std::string& target() const { return target_; }

 private:
  ChallengeKind kind_;
  base::Bytes captcha_;
  std::string target_;
};

// Input a provider refuses; reads "provider: <message>".
class Invalid : public Error {
 public:
  explicit Invalid(const std::string& message) : Error("provider: " + message, "invalid"), message_(message) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

// True for exactly "left", "right", "up" and "down".
bool ValidDirection(std::string_view direction);

}  // namespace tavrel::provider
