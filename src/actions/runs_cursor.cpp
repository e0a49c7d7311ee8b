#include "actions/runs_cursor.h"

#include <charconv>

#include "base/encoding.h"

namespace tavrel::actions {

std::string RunsCursor(int64_t run_id) { return base::Base64UrlEncode(base::AsBytes("run." + std::to_string(run_id))); }

std::optional<int64_t> ParseRunsCursor(std::string_view cursor) {
  if (cursor.empty() || cursor.size() > kMaxCursorChars) return std::nullopt;
  for (char c : cursor) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  const auto decoded = base::Base64UrlDecode(cursor);
  if (!decoded) return std::nullopt;
  const std::string_view text = base::AsText(*decoded);
  if (!text.starts_with("run.")) return std::nullopt;
  const std::string_view digits = text.substr(4);
  if (digits.empty() || digits[0] < '1' || digits[0] > '9') return std::nullopt;
  int64_t id = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), id);
  if (ec != std::errc() || end != digits.data() + digits.size()) return std::nullopt;
  return id;
}

}  // namespace tavrel::actions
