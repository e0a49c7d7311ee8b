// Reading rows of a statement built at run time (a Where and its values).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

// The value to bind to "LIMIT ?" for a caller's limit: below 1 means no
// limit, which SQLite spells -1.
inline int64_t LimitOrAll(int64_t limit) { return limit > 0 ? limit : -1; }

// The value to bind to "LIMIT ?" for "at most limit rows": below 1 reads
// none (SQLite would read a negative limit as no limit at all).
inline int64_t AtMost(int64_t limit) { return limit > 0 ? limit : 0; }

// Every row of sql with values bound in order, each made by scan(const Stmt&);
// room for expected rows is made first.
template <class T, class Scan>
std::vector<T> ListBoundRows(Store& s, Scan scan, const std::string& sql, const std::vector<Value>& values,
                             size_t expected = 0) {
  return s.Run([&](Db& db) {
    std::vector<T> out;
    out.reserve(expected);
    Stmt q = db.Prepare(sql);
    q.BindValues(values);
    while (q.Step()) out.push_back(scan(q));
    return out;
  });
}

}  // namespace tavrel::store
