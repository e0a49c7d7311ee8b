#include <cmath>

#include <date/date.h>
#include <fmt/format.h>

#include "base/names.h"
#include "checkin/days.h"

namespace tavrel::checkin {
namespace {

bool HasQuoted(std::string_view f) { return f.find_first_of(",\"\r\n") != std::string_view::npos; }

// RFC 4180 quoting; a field beginning with white space is quoted too, so a
// reader that trims keeps it.
bool NeedsQuotes(std::string_view f) {
  if (f.empty()) return false;
  if (HasQuoted(f)) return true;
  size_t i = 0;
  const int32_t cp = base::NextCodePoint(f, i);
  return cp >= 0 && base::IsSpaceCodePoint(cp);
}

// lead then f, in quotes with each quote doubled when quoted.
void Field(std::string& out, std::string_view lead, std::string_view f, bool quoted) {
  if (!quoted) {
    out += lead;
    out += f;
    return;
  }
  out += '"';
  out += lead;
  for (char c : f) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
}

bool NeedsApostrophe(std::string_view text) {
  return !text.empty() && std::string_view("=+-@\t\r").find(text.front()) != std::string_view::npos;
}

}  // namespace

void CsvField(std::string& out, std::string_view f) { Field(out, "", f, NeedsQuotes(f)); }

void CsvCell(std::string& out, std::string_view text) {
  // Behind the apostrophe no white space leads, so only HasQuoted's bytes
  // quote it.
  if (NeedsApostrophe(text)) return Field(out, "'", text, HasQuoted(text));
  CsvField(out, text);
}

namespace {

// 2024-03-31T02:30:00.123+02:00, or ...Z for UTC.
std::string Stamp(int64_t unix_ms, const base::Zone& zone, bool utc) {
  const base::LocalTime t = zone.At(unix_ms);
  const int64_t ms = ((unix_ms % 1000) + 1000) % 1000;
  const date::year_month_day ymd{date::sys_days{date::days{t.day}}};
  std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}", static_cast<int>(ymd.year()),
                              static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), t.minute / 60,
                              t.minute % 60, t.second, ms);
  if (utc) return s + "Z";
  const int64_t off = std::abs(t.offset_s) / 60;
  return s + fmt::format("{}{:02}:{:02}", t.offset_s < 0 ? '-' : '+', off / 60, off % 60);
}

constexpr size_t kBuffer = 4096;

}  // namespace

std::string Cell(std::string_view text) { return NeedsApostrophe(text) ? "'" + std::string(text) : std::string(text); }

bool WriteCSV(std::ostream& out, const std::vector<Row>& rows, const base::Zone& zone, std::string_view zone_name) {
  std::string buf;
  buf.reserve(kBuffer * 2);
  const auto flush = [&] {
    out.write(buf.data(), static_cast<std::streamsize>(buf.size()));
    buf.clear();
    return static_cast<bool>(out);
  };
  const auto line = [&](std::initializer_list<std::string_view> fields) {
    bool first = true;
    for (std::string_view f : fields) {
      if (!first) buf += ',';
      first = false;
      CsvField(buf, f);
    }
    buf += '\n';
    return buf.size() < kBuffer || flush();
  };
  if (!line({"id", "person_id", "person", "external_id", "point_id", "point", "kind", "local_time", "utc_time",
             "timezone", "confidence", "source", "edited_by", "method"})) {
    return false;
  }
  const base::Zone utc;
  for (const Row& r : rows) {
    const std::string confidence = r.confidence ? fmt::format("{:.2f}", *r.confidence) : "";
    if (!line({Cell(r.id), Cell(r.person_id), Cell(r.person), Cell(r.external_id), Cell(r.point_id), Cell(r.point),
               r.kind, Stamp(r.at_ms, zone, false), Stamp(r.at_ms, utc, true), zone_name, confidence, r.source,
               Cell(r.edited_by), r.method})) {
      return false;
    }
  }
  return flush() && static_cast<bool>(out.flush());
}

}  // namespace tavrel::checkin
