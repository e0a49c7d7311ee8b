// Whether a store call throws the store's not-found error (tests).
#pragma once

#include <functional>

#include "store/store.h"

namespace tavrel::store::testing {

inline bool ThrowsNotFound(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Is(kErrNotFound);
  }
  return false;
}

}  // namespace tavrel::store::testing
