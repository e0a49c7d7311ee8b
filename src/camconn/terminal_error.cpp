#include "camconn/terminal_error.h"

namespace tavrel::camconn {

void TerminalError::Set(const Error& error) {
  {
    std::lock_guard lock(mu_);
    if (!err_) err_ = std::make_shared<const Error>(error);
  }
  ended_ = true;
}

void TerminalError::Throw() const {
  std::lock_guard lock(mu_);
  if (err_) throw *err_;
  throw Error(closed_);
}

}  // namespace tavrel::camconn
