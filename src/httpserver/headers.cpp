#include "httpserver/headers.h"

#include <algorithm>

namespace tavrel::httpserver {

std::optional<std::string_view> Headers::Get(std::string_view name) const {
  for (const auto& [n, v] : fields_) {
    if (EqualFold(n, name)) return std::string_view(v);
  }
  return std::nullopt;
}

void Headers::Set(std::string_view name, std::string_view value) {
  Del(name);
  Add(name, value);
}

void Headers::Add(std::string_view name, std::string_view value) {
  if (fields_.empty()) fields_.reserve(4);  // most requests and replies carry a few
  fields_.emplace_back(name, value);
}

void Headers::Del(std::string_view name) {
  std::erase_if(fields_, [&](const Field& f) { return EqualFold(f.first, name); });
}

}  // namespace tavrel::httpserver
