#include "provider/rtsp/text.h"

#include <algorithm>

namespace tavrel::provider::rtsp {

bool IContains(std::string_view haystack, std::string_view needle) {
  return Lower(haystack).find(Lower(needle)) != std::string::npos;
}

std::string Clip(std::string_view s) {
  std::string kept;
  for (char c : s)
    if (static_cast<unsigned char>(c) >= 32 && c != 127) kept += c;
  std::string_view t = Trim(kept);
  // Keep at most 64 code points: count lead bytes (not 10xxxxxx).
  size_t points = 0, end = 0;
  for (; end < t.size(); ++end) {
    if ((static_cast<unsigned char>(t[end]) & 0xC0) != 0x80) {
      if (points == 64) break;
      ++points;
    }
  }
  return std::string(t.substr(0, end));
}

}  // namespace tavrel::provider::rtsp
