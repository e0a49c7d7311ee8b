#include "vision/geom/json_text.h"

#include <cmath>
#include <cstdlib>
#include <string>

#include "vision/geom/error.h"

namespace tavrel::vision::geom {
namespace {

bool IsNumberChar(char c) { return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E'; }

// Puts quotes around every number token outside strings that strtod (the
// reader's own conversion) takes to infinity; returns false when none.
bool QuoteOverflows(std::string_view text, std::string& out) {
  bool changed = false;
  size_t i = 0;
  while (i < text.size()) {
    char c = text[i];
    if (c == '"') {
      size_t j = i + 1;
      while (j < text.size() && text[j] != '"') j += text[j] == '\\' ? 2 : 1;
      j = std::min(j + 1, text.size());
      out.append(text.substr(i, j - i));
      i = j;
      continue;
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      size_t j = i;
      while (j < text.size() && IsNumberChar(text[j])) ++j;
      std::string token(text.substr(i, j - i));
      bool overflow = std::isinf(std::strtod(token.c_str(), nullptr));
      if (overflow) out.push_back('"');
      out.append(token);
      if (overflow) out.push_back('"');
      changed |= overflow;
      i = j;
      continue;
    }
    out.push_back(c);
    ++i;
  }
  return changed;
}

}  // namespace

json::Json ParseText(std::string_view text) {
  try {
    return json::Parse(text);
  } catch (const json::DecodeError& first) {
    std::string quoted;
    if (!QuoteOverflows(text, quoted)) throw Error(first.what());
    try {
      return json::Parse(quoted);
    } catch (const json::DecodeError& e) {
      throw Error(e.what());
    }
  }
}

}  // namespace tavrel::vision::geom
