#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel::base {

// UTF-8 well-formedness (no overlongs, surrogates or code points past
// U+10FFFF).
bool ValidUtf8(std::string_view text);

// The number of code points of valid UTF-8 text.
size_t CountCodePoints(std::string_view text);

// The rule for names given by users: 1 to 64 characters of valid UTF-8
// without surrounding space, and no CR, LF or NUL anywhere.
bool ValidUserName(std::string_view name);

}  // namespace tavrel::base
