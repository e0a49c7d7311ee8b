// HTTP header fields of a request or a reply: an ordered list of name/value
// pairs whose names compare without regard to letter case.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/text.h"

namespace tavrel::httpserver {

class Headers {
 public:
  using Field = std::pair<std::string, std::string>;

  // The first value of name, or nothing.
  std::optional<std::string_view> Get(std::string_view name) const;
  // The first value of name, or "".
  std::string_view Value(std::string_view name) const { return Get(name).value_or(""); }
  bool Has(std::string_view name) const { return Get(name).has_value(); }
  // Replaces every field of that name with one field.
  void Set(std::string_view name, std::string_view value);
  void Add(std::string_view name, std::string_view value);
  void Del(std::string_view name);
  void Reserve(size_t fields) { fields_.reserve(fields); }

  auto begin() const { return fields_.begin(); }
  auto end() const { return fields_.end(); }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

using base::EqualFold;

}  // namespace tavrel::httpserver
