// Input a user gave that this provider refuses; the message is shown to the
// user unchanged, so it never holds a secret.
#pragma once

#include <string>

#include "base/error.h"

namespace tavrel::provider::rtsp {

class Invalid : public Error {
 public:
  explicit Invalid(std::string message) : Error("provider: " + message, "invalid"), message_(std::move(message)) {}
  const std::string& message() const { return message_; }

 private:
  std::string message_;
};

}  // namespace tavrel::provider::rtsp
