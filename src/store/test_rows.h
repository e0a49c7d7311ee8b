// Small checks shared by the accessor tests.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "store/store.h"

namespace tavrel::store::testing {

// Whether f throws the store's not-found error.
inline bool ThrowsNotFound(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.Is(kErrNotFound);
  }
  return false;
}

// The key of each row, in order: key is a member pointer or a function.
template <class T, class Key>
std::vector<std::string> Keys(const std::vector<T>& rows, Key key) {
  std::vector<std::string> out;
  for (const T& r : rows) out.push_back(std::invoke(key, r));
  return out;
}

}  // namespace tavrel::store::testing
