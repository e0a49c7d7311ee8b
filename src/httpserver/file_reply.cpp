#include "httpserver/file_reply.h"

#include <unistd.h>

#include <array>
#include <cerrno>
#include <charconv>
#include <ctime>

#include "base/text.h"

namespace tavrel::httpserver {
namespace {

constexpr std::array<std::string_view, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<std::string_view, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                      "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Digits only, the whole text: from_chars alone would take a sign.
std::optional<uint64_t> Digits(std::string_view s) {
  if (s.empty() || s.size() > 19) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  uint64_t v = 0;
  std::from_chars(s.data(), s.data() + s.size(), v);
  return v;
}

std::optional<int> Fixed(std::string_view text, size_t at, size_t n) {
  if (at + n > text.size()) return std::nullopt;
  auto v = Digits(text.substr(at, n));
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}

}  // namespace

ByteRange ParseRange(std::string_view field, uint64_t size) {
  field = base::Trim(field);
  constexpr std::string_view kUnit = "bytes=";
  if (field.size() < kUnit.size() || !base::EqualFold(field.substr(0, kUnit.size()), kUnit)) return {};
  std::string_view spec = base::Trim(field.substr(kUnit.size()));
  if (spec.find(',') != std::string_view::npos) return {};  // one range only
  const size_t dash = spec.find('-');
  if (dash == std::string_view::npos) return {};
  const std::string_view a = spec.substr(0, dash), b = spec.substr(dash + 1);
  if (a.empty()) {  // a suffix: the last n bytes
    auto n = Digits(b);
    if (!n) return {};
    if (*n == 0 || size == 0) return {ByteRange::kUnsatisfiable};
    return {ByteRange::kPart, size - std::min(*n, size), size - 1};
  }
  auto first = Digits(a);
  if (!first) return {};
  uint64_t last = UINT64_MAX;
  if (!b.empty()) {
    auto l = Digits(b);
    if (!l || *l < *first) return {};
    last = *l;
  }
  if (*first >= size) return {ByteRange::kUnsatisfiable};
  return {ByteRange::kPart, *first, std::min(last, size - 1)};
}

std::string HttpDate(int64_t unix_s) {
  const time_t t = static_cast<time_t>(unix_s);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char out[40];
  std::snprintf(out, sizeof out, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[size_t(tm.tm_wday)].data(), tm.tm_mday,
                kMonths[size_t(tm.tm_mon)].data(), tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return out;
}

std::optional<int64_t> ParseHttpDate(std::string_view text) {
  // "Sun, 06 Nov 1994 08:49:37 GMT": every field at a fixed place.
  if (text.size() != 29 || text.substr(3, 2) != ", " || text[7] != ' ' || text[11] != ' ' || text[16] != ' ' ||
      text[19] != ':' || text[22] != ':' || text.substr(25) != " GMT") {
    return std::nullopt;
  }
  size_t month = 0;
  while (month < kMonths.size() && kMonths[month] != text.substr(8, 3)) ++month;
  auto day = Fixed(text, 5, 2), year = Fixed(text, 12, 4), h = Fixed(text, 17, 2), m = Fixed(text, 20, 2),
       s = Fixed(text, 23, 2);
  if (month == kMonths.size() || !day || !year || !h || !m || !s) return std::nullopt;
  if (*day < 1 || *day > 31 || *h > 23 || *m > 59 || *s > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *year - 1900;
  tm.tm_mon = static_cast<int>(month);
  tm.tm_mday = *day;
  tm.tm_hour = *h;
  tm.tm_min = *m;
  tm.tm_sec = *s;
  return static_cast<int64_t>(timegm(&tm));
}

void ServeFile(ResponseWriter& w, const Request& r, int fd, uint64_t size, std::optional<int64_t> mtime_s) {
  if (mtime_s) w.Header().Set("Last-Modified", HttpDate(*mtime_s));
  w.Header().Set("Accept-Ranges", "bytes");
  if (auto since = ParseHttpDate(r.headers.Value("If-Modified-Since")); mtime_s && since && *mtime_s <= *since) {
    w.WriteHeader(304);
    return;
  }
  ByteRange range;
  // A Range under If-Range holds only while the file is the one the
  // client saw; only the date form of If-Range is ever sent for us, and a
  // file without a date is never one a client saw before.
  if (auto field = r.headers.Get("Range");
      field && (!r.headers.Has("If-Range") || (mtime_s && ParseHttpDate(r.headers.Value("If-Range")) == *mtime_s))) {
    range = ParseRange(*field, size);
  }
  uint64_t first = 0, count = size;
  switch (range.kind) {
    case ByteRange::kUnsatisfiable:
      w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
      w.SetLength(0);
      w.WriteHeader(416);
      return;
    case ByteRange::kPart:
      first = range.first;
      count = range.last - range.first + 1;
      w.Header().Set("Content-Range", "bytes " + std::to_string(range.first) + "-" + std::to_string(range.last) +
                                          "/" + std::to_string(size));
      w.WriteHeader(206);
      break;
    case ByteRange::kWhole:
      w.WriteHeader(200);
      break;
  }
  w.SetLength(count);
  if (r.method == "HEAD") return;
  std::string piece;
  while (count > 0 && !r.stop.stop_requested()) {
    piece.resize(std::min<uint64_t>(count, kFilePiece));
    const ssize_t n = pread(fd, piece.data(), piece.size(), static_cast<off_t>(first));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the file shrank or failed: the body ends short
    w.Write(std::string_view(piece).substr(0, size_t(n)));
    if (!w.Flush()) return;
    first += uint64_t(n);
    count -= uint64_t(n);
  }
}

}  // namespace tavrel::httpserver
