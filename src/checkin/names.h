// The rule for names and member texts of check-ins: unlike the user names
// of the rest of the hub, surrounding spaces are allowed, and the length
// is the caller's. Pure; any thread.
#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel::checkin {

// Valid UTF-8 of 1 to max_chars characters (code points, not bytes), not
// white space only, and no CR, LF or NUL anywhere.
bool ValidName(std::string_view text, size_t max_chars);

}  // namespace tavrel::checkin
