// When a rule (or a lock, restricted zone, check-in point or share grant) is
// active: daily windows, optionally limited to the days of a small RRULE
// subset, a first and last date, excluded dates and a manual override.
//
// A schedule is data of its owner; it is compiled afresh on each use and
// the compiled form is never stored.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/zone.h"

namespace tavrel::rules {

struct Window {
  std::string from;           // "HH:MM"
  std::string to;             // "HH:MM"
  std::vector<int64_t> days;  // ISO weekdays; empty = every day

  bool operator==(const Window&) const = default;
};

struct Override {
  std::string state;  // "on" or "off"
  int64_t until_ms = 0;

  bool operator==(const Override&) const = default;
};

// Either the short shape (from, to, days: one window) or the window shape
// (windows and an optional rrule); either may add start, end, exdates and an
// override.
struct Schedule {
  std::string from{};
  std::string to{};
  std::vector<int64_t> days{};
  std::vector<Window> windows{};
  std::string rrule{};
  std::string start{};  // "YYYY-MM-DD"
  std::string end{};
  std::vector<std::string> exdates{};
  std::optional<Override> override{};

  bool operator==(const Schedule&) const = default;
};

inline constexpr size_t kMaxWindows = 14;
inline constexpr size_t kMaxExdates = 366;
inline constexpr size_t kMaxRRuleBytes = 256;
inline constexpr int64_t kMaxInterval = 366;

struct CompiledWindow {
  int from = 0;  // minutes since midnight
  int to = 0;
  std::vector<int64_t> days;
};

enum class Freq { kNone, kDaily, kWeekly, kMonthly };
enum class UntilKind { kNone, kDate, kLocal, kUtc };

struct CompiledSchedule {
  std::vector<CompiledWindow> windows;
  Freq freq = Freq::kNone;
  int64_t interval = 1;
  std::array<bool, 8> by_day{};  // by ISO weekday; index 0 unused
  bool has_by_day = false;
  std::vector<int> by_month_day;  // 1..31 or -31..-1, in the order given
  UntilKind until_kind = UntilKind::kNone;
  int64_t until_day = 0;
  int64_t until_second = 0;  // seconds since midnight of a local-time UNTIL
  int64_t until_ms = 0;      // the instant of a UTC UNTIL
  int64_t start = 0, end = 0;
  bool has_start = false, has_end = false;
  std::set<int64_t> exdates;
};

// Checks the schedule and builds its compiled form; the first failing check
// throws the validation error (kErrInvalid) with its message.
CompiledSchedule Compile(const Schedule& schedule);

// Compile without the result.
void Validate(const Schedule& schedule);

// Whether the moment lies in the schedule, minutes and dates taken in the
// zone. No schedule contains every moment; one that does not compile
// contains none. Never throws.
bool Contains(const std::optional<Schedule>& schedule, int64_t at_ms, const base::Zone& zone) noexcept;

// Minutes since midnight of exactly "HH:MM" (00..23, 00..59).
std::optional<int> ParseClock(std::string_view text);

// The day number of exactly "YYYY-MM-DD" (a real date, printed back the same).
std::optional<int64_t> ParseDate(std::string_view text);

// ISO weekday of the moment in the zone, Monday 1 .. Sunday 7.
int IsoWeekday(int64_t at_ms, const base::Zone& zone);

}  // namespace tavrel::rules
