#include "provider/errors.h"

namespace tavrel::provider {
namespace {

std::string ChallengeText(const ChallengeKind& kind, const std::string& target) {
  if (kind == "captcha") return "provider: captcha required";
  return "provider: verification code sent to " + kind + " " + target;
}

}  // namespace

Challenge::Challenge(ChallengeKind kind, base::Bytes captcha, std::string target)
    : Error(ChallengeText(kind, target), "challenge"), kind_(std::move(kind)), captcha_(std::move(captcha)), target_(std::move(target)) {}

bool ValidDirection(std::string_view d) { return d == "left" || d == "right" || d == "up" || d == "down"; }

}  // namespace tavrel::provider
