// Small readers shared by the zone records' JSON forms (internal to the
// package): a member taken when present and not null, lists of integers.
#pragma once

#include <cstdint>
#include <optional>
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

// Stored records are read in place, without the strict reader's copies and
// bookkeeping: keys it does not ask for are ignored.
// The member, or nullptr when absent or null; throws json::DecodeError when
// object is not an object.
const json::Json* Member(const json::Json& object, std::string_view key);

// value itself; throws json::DecodeError when it is not an object.
inline const json::Json& AsObject(const json::Json& value) {
  Member(value, "");
  return value;
}

template <class T>
void Get(const json::Json& object, std::string_view key, T& out) {
  if (const json::Json* v = Member(object, key)) out = json::Convert<T>(*v, key);
}

template <class T>
std::optional<T> GetOptional(const json::Json& object, std::string_view key) {
  if (const json::Json* v = Member(object, key)) return json::Convert<T>(*v, key);
  return std::nullopt;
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

// The same over a list given up by its owner: each item is moved to fn.
template <class T, class Fn>
std::vector<T> ListOf(json::Json&& value, std::string_view what, Fn fn) {
  std::vector<T> out;
  if (value.is_null()) return out;
  if (!value.is_array()) throw json::DecodeError("json: " + std::string(what) + " is not a list");
  out.reserve(value.size());
  for (auto& item : value) out.push_back(fn(std::move(item)));
  return out;
}

}  // namespace tavrel::zones
