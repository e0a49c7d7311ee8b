#include "checkin/names.h"

#include <cstdint>

#include "base/names.h"

namespace tavrel::checkin {

bool ValidName(std::string_view text, size_t max_chars) {
  size_t chars = 0;
  bool blank = true;
  for (size_t i = 0; i < text.size();) {
    const int32_t cp = base::NextCodePoint(text, i);
    if (cp < 0 || cp == '\r' || cp == '\n' || cp == 0) return false;
    if (++chars > max_chars) return false;
    if (!base::IsSpaceCodePoint(cp)) blank = false;
  }
  return chars >= 1 && !blank;
}

}  // namespace tavrel::checkin
