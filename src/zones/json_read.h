// Small readers shared by the zone records' JSON forms (internal to the
// package): a member taken when present and not null, lists of integers.
#pragma once

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/json.h"

namespace tavrel::zones {

// out keeps its value when the member is absent or null; a value of the
// wrong type throws json::DecodeError.
template <class T>
void Take(json::ObjectReader& r, std::string_view key, T& out) {
  if (auto v = r.Optional<T>(key)) out = std::move(*v);
}

// A list of JSON integers; throws json::DecodeError otherwise.
std::vector<int64_t> IntList(const json::Json& value, std::string_view what);

// An object or null: a list of one type read through fn, or empty for null.
template <class T, class Fn>
std::vector<T> ListOf(const json::Json& value, std::string_view what, Fn fn) {
  std::vector<T> out;
  if (value.is_null()) return out;
  if (!value.is_array()) throw json::DecodeError("json: " + std::string(what) + " is not a list");
  out.reserve(value.size());
  for (const auto& item : value) out.push_back(fn(item));
  return out;
}

}  // namespace tavrel::zones
