// Unpadded standard base64 decoded one character at a time, the plain way,
// to check the fast decoder against in tests and the fuzz entry point.
#pragma once

#include <optional>
#include <string_view>

#include "base/encoding.h"

namespace tavrel::base {

// Each character's six bits appended in turn; nothing for a character
// outside the alphabet, a lone character after the last group, or leftover
// bits that are not zero.
inline std::optional<Bytes> Base64RawDecodeLongWay(std::string_view text) {
  constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  if (text.size() % 4 == 1) return std::nullopt;
  Bytes out;
  uint32_t bits = 0;
  int held = 0;
  for (const char c : text) {
    const size_t v = kAlphabet.find(c);
    if (v == std::string_view::npos) return std::nullopt;
    bits = bits << 6 | static_cast<uint32_t>(v);
    held += 6;
    if (held >= 8) {
      held -= 8;
      out.push_back(static_cast<uint8_t>(bits >> held));
      bits &= (uint32_t{1} << held) - 1;
    }
  }
  if (bits != 0) return std::nullopt;
  return out;
}

}  // namespace tavrel::base
