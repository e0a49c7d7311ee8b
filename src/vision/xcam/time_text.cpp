#include "vision/xcam/time_text.h"

#include <date/date.h>
#include <fmt/format.h>

#include <limits>

namespace tavrel::xcam {
namespace {

constexpr int64_t kNsPerSecond = 1'000'000'000;

// Reads n decimal digits at text[at]; none when any is not a digit.
std::optional<int> Digits(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  int v = 0;
  for (size_t i = at; i < at + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    v = v * 10 + (text[i] - '0');
  }
  return v;
}

}  // namespace

std::string FormatTime(int64_t unix_ns) {
  int64_t s = unix_ns / kNsPerSecond;
  int64_t ns = unix_ns % kNsPerSecond;
  if (ns < 0) {
    ns += kNsPerSecond;
    --s;
  }
  int64_t days = s / 86400;
  int64_t sod = s % 86400;
  if (sod < 0) {
    sod += 86400;
    --days;
  }
  date::year_month_day ymd{date::sys_days{date::days{days}}};
  std::string out = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", int{ymd.year()}, unsigned{ymd.month()},
                                unsigned{ymd.day()}, sod / 3600, sod / 60 % 60, sod % 60);
  if (ns != 0) {
    std::string frac = fmt::format("{:09}", ns);
    frac.erase(frac.find_last_not_of('0') + 1);
    out += "." + frac;
  }
  return out + "Z";
}

std::optional<int64_t> ParseTime(std::string_view t) {
  auto year = Digits(t, 0, 4), month = Digits(t, 5, 2), day = Digits(t, 8, 2);
  auto hour = Digits(t, 11, 2), minute = Digits(t, 14, 2), second = Digits(t, 17, 2);
  if (!year || !month || !day || !hour || !minute || !second || t[4] != '-' || t[7] != '-' || t[10] != 'T' ||
      t[13] != ':' || t[16] != ':')
    return std::nullopt;
  if (*hour > 23 || *minute > 59 || *second > 59) return std::nullopt;
  date::year_month_day ymd{date::year{*year}, date::month{unsigned(*month)}, date::day{unsigned(*day)}};
  if (!ymd.ok()) return std::nullopt;
  size_t at = 19;
  int64_t frac = 0;
  if (at < t.size() && t[at] == '.') {
    size_t n = 0;
    for (++at; at < t.size() && t[at] >= '0' && t[at] <= '9'; ++at, ++n) {
      if (n == 9) return std::nullopt;
      frac = frac * 10 + (t[at] - '0');
    }
    if (n == 0) return std::nullopt;
    for (; n < 9; ++n) frac *= 10;
  }
  int64_t offset_s = 0;
  if (at < t.size() && t[at] == 'Z') {
    ++at;
  } else if (at < t.size() && (t[at] == '+' || t[at] == '-')) {
    auto oh = Digits(t, at + 1, 2), om = Digits(t, at + 4, 2);
    if (!oh || !om || t[at + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset_s = (t[at] == '-' ? -1 : 1) * (*oh * 3600 + *om * 60);
    at += 6;
  } else {
    return std::nullopt;
  }
  if (at != t.size()) return std::nullopt;
  int64_t days = date::sys_days{ymd}.time_since_epoch().count();
  int64_t s = days * 86400 + *hour * 3600 + *minute * 60 + *second - offset_s;
  // Years 0000 to 9999 keep s within ±3e11, so only the nanosecond product
  // can overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max() / kNsPerSecond - 1;
  if (s > kMax || s < -kMax) return std::nullopt;
  return s * kNsPerSecond + frac;
}

}  // namespace tavrel::xcam
