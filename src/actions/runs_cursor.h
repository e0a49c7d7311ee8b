// The cursor of run-history pages: "run." and the newest run id of the last
// firing shown, in URL-safe base64 without padding.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel::actions {

inline constexpr size_t kMaxCursorChars = 64;

std::string RunsCursor(int64_t run_id);
// The run id of a cursor: at most kMaxCursorChars characters of URL-safe
// base64 without padding decoding to "run." and a positive decimal number
// (no sign, no leading zero, within 64 bits); none for anything else.
std::optional<int64_t> ParseRunsCursor(std::string_view cursor);

}  // namespace tavrel::actions
