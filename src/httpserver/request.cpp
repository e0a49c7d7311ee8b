#include "httpserver/request.h"

#include "httpserver/query.h"

namespace tavrel::httpserver {

const std::string& Request::Body() const {
  if (body_too_large_) throw Error(kBodyTooLarge);
  return body_;
}

void Request::SetBody(std::string body, bool too_large) {
  body_ = std::move(body);
  body_too_large_ = too_large;
}

std::string Request::PathValue(std::string_view name) const {
  for (const auto& [n, v] : path_values_) {
    if (n == name) return v;
  }
  return "";
}

void Request::SetPathValue(std::string_view name, std::string value) {
  for (auto& [n, v] : path_values_) {
    if (n == name) {
      v = std::move(value);
      return;
    }
  }
  path_values_.emplace_back(name, std::move(value));
}

std::optional<std::string> Request::QueryValue(std::string_view key) const {
  for (auto& [k, v] : ParseQuery(query)) {
    if (k == key) return std::move(v);
  }
  return std::nullopt;
}

}  // namespace tavrel::httpserver
