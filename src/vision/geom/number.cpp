#include "vision/geom/number.h"

#include <charconv>
#include <cmath>

namespace tavrel::vision::geom {

void AppendG(std::string& out, double v) {
  // Scientific form of to_chars gives the shortest round-trip digits and the
  // exponent; only the choice of form is ours (to_chars' general form picks
  // by length, %g by exponent).
  char buf[48];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, end - buf);
  if (!std::isfinite(v)) {
    out.append(sci);
    return;
  }
  size_t e_pos = sci.find('e');
  int exp = 0;
  const char* exp_text = sci.data() + e_pos + 1;
  if (*exp_text == '+') ++exp_text;  // from_chars takes no plus sign
  std::from_chars(exp_text, end, exp);
  if (exp < -4 || exp >= 6) {
    out.append(sci);
    return;
  }
  std::string_view mantissa = sci.substr(0, e_pos);
  if (mantissa.front() == '-') {
    out.push_back('-');
    mantissa.remove_prefix(1);
  }
  std::string digits;
  for (char c : mantissa) {
    if (c != '.') digits.push_back(c);
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return;
  }
  size_t whole = static_cast<size_t>(exp) + 1;
  if (digits.size() <= whole) {
    out.append(digits);
    out.append(whole - digits.size(), '0');
    return;
  }
  out.append(digits, 0, whole);
  out.push_back('.');
  out.append(digits, whole, std::string::npos);
}

std::string FormatG(double v) {
  std::string out;
  AppendG(out, v);
  return out;
}

}  // namespace tavrel::vision::geom
