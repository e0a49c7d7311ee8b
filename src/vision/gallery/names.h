// Names of people and groups: cleaning, and the two Unicode case mappings
// the gallery keeps stable (ICU): simple lower-case for the group-name MAC,
// simple case folding for finding the family group by name.
#pragma once

#include <string>
#include <string_view>

namespace tavrel::gallery {

inline constexpr size_t kMaxNameBytes = 200;

// The name without leading and trailing Unicode white space. Throws
// kErrInvalid ": name" when the result is empty or over 200 bytes, or the
// name is not valid UTF-8 or holds NUL. Never shortens a name.
std::string CleanName(std::string_view name);

// Each code point of valid UTF-8 mapped by Unicode simple lower-casing.
std::string LowerSimple(std::string_view text);
// Each code point mapped by Unicode simple case folding.
std::string FoldSimple(std::string_view text);

}  // namespace tavrel::gallery
