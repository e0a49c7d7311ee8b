// Reading tables or columns that an older database may lack.
#pragma once

#include <exception>

namespace tavrel::store {

// The result of read(), or an empty one when it throws what missing(e)
// accepts (a table or column that is not there yet).
template <class Missing, class F>
auto EmptyWhen(Missing missing, F read) -> decltype(read()) {
  try {
    return read();
  } catch (const std::exception& e) {
    if (!missing(e)) throw;
    return {};
  }
}

}  // namespace tavrel::store
