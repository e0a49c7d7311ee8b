#include "release/version.h"

#include <charconv>

#include "base/text.h"

namespace tavrel::release {
namespace {

// A decimal number without sign (the tags cut off before splitting took
// any sign with them).
std::optional<int64_t> Number(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || end != s.data() + s.size() || v < 0) return std::nullopt;
  return v;
}

}  // namespace

std::optional<Version> ParseVersion(std::string_view text) {
  text = base::Trim(text);
  if (!text.empty() && text[0] == 'v') text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  size_t dot1 = text.find('.');
  size_t dot2 = dot1 == std::string_view::npos ? dot1 : text.find('.', dot1 + 1);
  if (dot2 == std::string_view::npos || text.find('.', dot2 + 1) != std::string_view::npos) return std::nullopt;
  auto major = Number(text.substr(0, dot1));
  auto minor = Number(text.substr(dot1 + 1, dot2 - dot1 - 1));
  auto patch = Number(text.substr(dot2 + 1));
  if (!major || !minor || !patch) return std::nullopt;
  return Version{*major, *minor, *patch};
}

bool Newer(std::string_view a, std::string_view b) {
  auto va = ParseVersion(a), vb = ParseVersion(b);
  return va && vb && *va > *vb;
}

std::string_view CutUtf8(std::string_view text, size_t max_bytes) {
  if (text.size() <= max_bytes) return text;
  size_t end = max_bytes;
  // Step back over continuation bytes to the start of the cut character.
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xc0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace tavrel::release
