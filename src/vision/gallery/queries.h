// Small read helpers shared by the gallery's operations. Each reads through
// q (a reader, or a write transaction's connection); database failures go
// through DbErr.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "store/db.h"
#include "vision/gallery/db_errors.h"

namespace tavrel::gallery {

// The texts of the single column of every row.
template <class... A>
std::vector<std::string> QueryStrings(store::Db& q, std::string_view sql, const A&... args) {
  return MapDb([&] {
    std::vector<std::string> out;
    auto s = q.Query(sql, args...);
    while (s.Step()) out.push_back(s.Text(0));
    return out;
  });
}

// Throw kErrNotFound when there is no such row.
void PersonExists(store::Db& q, const std::string& id);
void GroupExists(store::Db& q, const std::string& id);

}  // namespace tavrel::gallery
