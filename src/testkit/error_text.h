// What a call throws, as text, for tests that compare error messages.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace tavrel::testkit {

// The message of the tavrel::Error that f throws ("" when it returns), and
// its sentinel through `sentinel` when given (nullptr for a plain error).
inline std::string ErrorText(const std::function<void()>& f, const Sentinel** sentinel = nullptr) {
  if (sentinel != nullptr) *sentinel = nullptr;
  try {
    f();
  } catch (const Error& e) {
    if (sentinel != nullptr) *sentinel = e.sentinel();
    return e.what();
  }
  return "";
}

}  // namespace tavrel::testkit
