// Calendar days of check-ins in the worker's time zone, the aggregation of
// one person's check-ins into per-day figures, and the CSV export of
// check-ins with its guard against formula injection. Pure; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"

namespace tavrel::checkin {

inline constexpr int64_t kDayMs = 86'400'000;

// "YYYY-MM-DD" of the instant in the zone.
std::string Day(int64_t unix_ms, const base::Zone& zone);
struct Date {
  int year = 0;
  int month = 0;
  int day = 0;
};
// The date of exactly a valid "YYYY-MM-DD"; none otherwise.
std::optional<Date> ParseDay(std::string_view day);
// The instant of the day at minutes after midnight in the zone (minutes
// past 24 h roll into the following days); a wall time skipped by a
// forward shift takes the earliest instant. None when the day does not
// parse.
std::optional<int64_t> Clock(std::string_view day, int64_t minutes, const base::Zone& zone);
// The day n days later (n may be negative); the text unchanged when it
// does not parse.
std::string AddDays(std::string_view day, int64_t n);

// One check-in of a person: "in", "out" or "seen" (others are skipped).
struct Entry {
  int64_t at_ms = 0;
  std::string kind = {};
};

struct DayStat {
  std::string day = {};
  int64_t first_in_ms = 0;  // 0: none
  int64_t last_out_ms = 0;  // 0: none
  int64_t present_ms = 0;
  bool complete = false;
  int64_t count = 0;
  int64_t pairs = 0;    // working field
  bool broken = false;  // working field

  bool operator==(const DayStat&) const = default;
};

// Day -> figures of one person's check-ins: in-out pairs (a pair counts
// wholly to the day it began on; more than 24 h apart is no pair), and
// complete days (a pair and nothing left open or unmatched).
std::map<std::string, DayStat> Aggregate(const std::vector<Entry>& entries, const base::Zone& zone);

// One line of the check-in export; texts already unsealed.
struct Row {
  std::string id = {};
  std::string person_id = {};
  std::string person = {};
  std::string external_id = {};
  std::string point_id = {};
  std::string point = {};
  std::string kind = {};
  int64_t at_ms = 0;
  std::optional<double> confidence = std::nullopt;
  std::string source = {};
  std::string edited_by = {};
  std::string method = {};
};

// A text made safe for a spreadsheet: one that begins with "=", "+", "-",
// "@", a tab or a CR gets an apostrophe in front.
std::string Cell(std::string_view text);
// Appends one CSV field (RFC 4180): quoted, inner quotes doubled, when it
// holds a comma, a double quote, CR or LF, or begins with white space (so
// a reader that trims keeps it). Both exports write every field through it.
void CsvField(std::string& out, std::string_view field);
// CsvField of Cell(text), without making the cell.
void CsvCell(std::string& out, std::string_view text);

// The header and one line per row (RFC 4180, LF line ends), streamed
// through a buffer of 4096 bytes. zone_name: the configured zone's name, or
// "Local" for the machine's own. Returns false at the first failed write
// (nothing more is written).
bool WriteCSV(std::ostream& out, const std::vector<Row>& rows, const base::Zone& zone, std::string_view zone_name);

}  // namespace tavrel::checkin
