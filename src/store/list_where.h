// Reading rows: of a statement built at run time, and of tables that an
// older database may lack.
#pragma once

#include <string>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

// Every row of sql, its "?" bound to values in order, each made by
// scan(const Stmt&).
template <class T, class Scan>
std::vector<T> ListValues(Store& s, Scan scan, const std::string& sql, const std::vector<Value>& values) {
  return s.Run([&](Db& db) {
    Stmt q = db.Prepare(sql);
    q.BindValues(values);
    std::vector<T> out;
    while (q.Step()) out.push_back(scan(q));
    return out;
  });
}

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
