// Helpers of the accessor families: read a list of rows, or exactly one.
#pragma once

#include <string>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

// Every row of sql, each made by scan(const Stmt&).
template <class T, class Scan, class... A>
std::vector<T> ListRows(Store& s, Scan scan, const std::string& sql, const A&... args) {
  return s.Run([&](Db& db) {
    std::vector<T> out;
    Stmt q = db.Query(sql, args...);
    while (q.Step()) out.push_back(scan(q));
    return out;
  });
}

// The first row of sql; kErrNotFound when there is none.
template <class T, class Scan, class... A>
T OneRow(Store& s, Scan scan, const std::string& sql, const A&... args) {
  return s.Run([&](Db& db) {
    Stmt q = db.Query(sql, args...);
    if (!q.Step()) throw Error(kErrNotFound);
    return scan(q);
  });
}

}  // namespace tavrel::store
