#include "vision/gallery/names.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/names.h"
#include "vision/gallery/errors.h"

namespace tavrel::gallery {
namespace {

void AppendUtf8(std::string& out, int32_t cp) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, cp, error);
  (void)error;  // case mappings give valid code points
  out.append(buf, static_cast<size_t>(n));
}

template <class Map>
std::string MapCodePoints(std::string_view text, Map map) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    int32_t cp = base::NextCodePoint(text, i);
    if (cp < 0) throw Invalid("name");
    AppendUtf8(out, map(cp));
  }
  return out;
}

}  // namespace

std::string CleanName(std::string_view name) {
  size_t begin = name.size(), end = 0;
  for (size_t i = 0; i < name.size();) {
    size_t at = i;
    int32_t cp = base::NextCodePoint(name, i);
    if (cp <= 0) throw Invalid("name");  // malformed UTF-8, or NUL
    if (base::IsSpaceCodePoint(cp)) continue;
    if (begin == name.size()) begin = at;
    end = i;
  }
  if (begin >= end || end - begin > kMaxNameBytes) throw Invalid("name");
  return std::string(name.substr(begin, end - begin));
}

std::string LowerSimple(std::string_view text) {
  return MapCodePoints(text, [](int32_t cp) { return u_tolower(cp); });
}

std::string FoldSimple(std::string_view text) {
  return MapCodePoints(text, [](int32_t cp) { return u_foldCase(cp, U_FOLD_CASE_DEFAULT); });
}

}  // namespace tavrel::gallery
