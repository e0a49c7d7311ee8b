#include "provider/rtsp/text.h"

#include <algorithm>

namespace tavrel::provider::rtsp {

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

std::string_view Trim(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n";
  const size_t b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(ws) - b + 1);
}

bool IEquals(std::string_view a, std::string_view b) { return a.size() == b.size() && Lower(a) == Lower(b); }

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

std::string JoinHostPort(std::string_view host, int port) {
  std::string h(host);
  if (h.find(':') != std::string::npos) h = "[" + h + "]";
  return h + ":" + std::to_string(port);
}

}  // namespace tavrel::provider::rtsp
