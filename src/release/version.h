// Release versions: three decimal numbers joined by dots ("0.3.2").
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::release {

struct Version {
  int64_t major = 0, minor = 0, patch = 0;
  auto operator<=>(const Version&) const = default;
};

// Trims white space, drops one leading "v", ignores a "-pre" or "+build"
// tail; then exactly three decimal numbers.
std::optional<Version> ParseVersion(std::string_view text);

// True when a is a strictly newer version than b; false when either does not
// parse.
bool Newer(std::string_view a, std::string_view b);

// The longest prefix of text of at most max_bytes that ends on a UTF-8
// character boundary (for release notes shown with a size limit).
std::string_view CutUtf8(std::string_view text, size_t max_bytes);

}  // namespace tavrel::release
