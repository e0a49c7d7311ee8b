// The lock error: every refusal on the way of a lock body (validation,
// shapes, the camera's limit, captures, detections, group audiences) is one
// of these, answered with its status, code and message.
#pragma once

#include <string>
#include <utility>

#include "base/error.h"

namespace tavrel::locks {

class LockError : public Error {
 public:
  // what() is the code.
  LockError(int status, std::string code, std::string message)
      : Error(code, "locks.LockError"), status_(status), code_(std::move(code)), message_(std::move(message)) {}

  int status() const { return status_; }
  const std::string& code() const { return code_; }
  const std::string& message() const { return message_; }
  // The 0-based position of the failing input of a batch; -1 when the
  // failure is not one input's.
  int index() const { return index_; }
  LockError WithIndex(int index) const {
    LockError e = *this;
    e.index_ = index;
    return e;
  }

 private:
  int status_;
  std::string code_;
  std::string message_;
  int index_ = -1;
};

// 422 invalid_request with the message.
LockError Invalid(std::string message);
// 422 invalid_shape with the message.
LockError InvalidShape(std::string message);

}  // namespace tavrel::locks
