#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace tavrel::base {

// Decodes the code point at text[i] and advances i past it. A malformed
// sequence (overlong, surrogate, past U+10FFFF, cut short) gives -1 and
// leaves i where it was; i must be below text.size().
int32_t NextCodePoint(std::string_view text, size_t& i);

// Unicode White_Space.
bool IsSpaceCodePoint(int32_t cp);

// UTF-8 well-formedness (no overlongs, surrogates or code points past
// U+10FFFF).
bool ValidUtf8(std::string_view text);

// The number of code points of valid UTF-8 text.
size_t CountCodePoints(std::string_view text);

// The rule for names given by users: 1 to 64 characters of valid UTF-8
// without surrounding space, and no CR, LF or NUL anywhere.
bool ValidUserName(std::string_view name);

}  // namespace tavrel::base
