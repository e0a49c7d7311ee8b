#include "vision/decode/line_reader.h"

#include <array>
#include <charconv>

#include "base/text.h"

namespace tavrel::decode {
namespace {

std::optional<int64_t> Decimal(std::string_view s) {
  s = base::Trim(s);
  int64_t v = 0;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || s.empty()) return std::nullopt;
  return v;
}

}  // namespace

std::optional<int64_t> FramecrcIndex(std::string_view line) {
  std::array<std::string_view, 6> fields;
  size_t n = 0;
  for (size_t start = 0;;) {
    const size_t comma = line.find(',', start);
    if (n == fields.size()) return std::nullopt;  // more than six fields
    fields[n++] = line.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (n != fields.size() || base::Trim(fields[0]) != "0") return std::nullopt;
  const auto pts = Decimal(fields[2]);
  const auto duration = Decimal(fields[3]);
  // ffmpeg numbers a raw elementary stream's packets 0, d, 2d, ...: pts over
  // duration is the index of the access unit the picture came from.
  if (!pts || !duration || *duration < 1) return -1;
  return *pts / *duration;
}

}  // namespace tavrel::decode
