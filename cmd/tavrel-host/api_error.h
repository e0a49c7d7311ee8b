// The host's error toward its page: a code, a message and, for the hub's
// rate limits, a wait in seconds. Its text is "code: message", or the code
// alone when the message is empty; the page searches that text for the codes
// it knows and shows what follows the first ": ".
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavrel::host {

class ApiError : public Error {
 public:
  ApiError(std::string code, std::string message, int64_t retry_after = 0);

  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  int64_t retry_after() const { return retry_after_; }

 private:
  std::string code_;
  std::string message_;
  int64_t retry_after_;
};

// No hub answers on the data directory's admin socket (its text is the code
// alone).
ApiError NotRunning();
// A page argument the method refuses.
ApiError InvalidRequest(std::string message);

}  // namespace tavrel::host
