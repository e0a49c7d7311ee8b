// How the gallery reports database failures: its own sentinels pass
// unchanged, a closed store is kErrClosed, anything else becomes "gallery:
// database error" without its cause (SQLite's text could name a value).
#pragma once

#include <exception>

#include "base/error.h"
#include "store/db.h"

namespace tavrel::gallery {

Error DbErr(const std::exception& e);

// Runs f, turning the database's own failures (store::DbError) into DbErr;
// the gallery's errors (kErrDecrypt among them) pass as thrown.
template <class F>
decltype(auto) MapDb(F&& f) {
  try {
    return f();
  } catch (const store::DbError& e) {
    throw DbErr(e);
  }
}

}  // namespace tavrel::gallery
