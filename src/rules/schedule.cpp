#include "rules/schedule.h"

#include <charconv>

#include <date/date.h>
#include <fmt/format.h>

#include "base/text.h"
#include "rules/errors.h"

namespace tavrel::rules {
namespace {

// A whole decimal number, digits only (no sign, space or "+").
std::optional<int64_t> Digits(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  std::from_chars(text.data(), text.data() + text.size(), v);
  return v;
}

// A decimal integer with an optional leading "-" (no "+", no spaces).
std::optional<int64_t> SignedDigits(std::string_view text) {
  bool negative = text.starts_with('-');
  auto v = Digits(negative ? text.substr(1) : text);
  if (!v) return std::nullopt;
  return negative ? -*v : *v;
}

date::year_month_day DateOf(int64_t day) { return date::year_month_day(date::sys_days(date::days(day))); }

int64_t DayOf(const date::year_month_day& ymd) { return date::sys_days(ymd).time_since_epoch().count(); }

std::optional<int64_t> ParseCompactDate(std::string_view text) {
  if (text.size() != 8) return std::nullopt;
  auto y = Digits(text.substr(0, 4)), m = Digits(text.substr(4, 2)), d = Digits(text.substr(6, 2));
  if (!y || !m || !d) return std::nullopt;
  date::year_month_day ymd{date::year(static_cast<int>(*y)), date::month(static_cast<unsigned>(*m)),
                           date::day(static_cast<unsigned>(*d))};
  if (!ymd.ok()) return std::nullopt;
  return DayOf(ymd);
}

// window < 0: the short shape's days. The field's name is only built for
// the message.
void CheckDays(int window, const std::vector<int64_t>& days) {
  auto field = [&] { return window < 0 ? std::string("schedule.days") : fmt::format("schedule.windows[{}].days", window); };
  if (days.size() > 7) throw Invalid(field() + " has too many entries");
  for (int64_t d : days) {
    if (d < 1 || d > 7) throw Invalid(field() + " must be 1 (Monday) to 7 (Sunday)");
  }
}

// The refused RRULE parts, each with its own advice.
constexpr std::pair<std::string_view, std::string_view> kRefusedParts[] = {
    {"COUNT", "schedule.rrule COUNT is not supported: use UNTIL or end"},
    {"BYSETPOS", "schedule.rrule BYSETPOS is not supported"},
    {"BYHOUR", "schedule.rrule BYHOUR is not supported: use windows"},
    {"BYMINUTE", "schedule.rrule BYMINUTE is not supported: use windows"},
    {"BYSECOND", "schedule.rrule BYSECOND is not supported: use windows"},
    {"BYWEEKNO", "schedule.rrule BYWEEKNO is not supported"},
    {"BYYEARDAY", "schedule.rrule BYYEARDAY is not supported"},
    {"BYMONTH", "schedule.rrule BYMONTH is not supported: use start and end"},
};

constexpr std::string_view kDayCodes[] = {"MO", "TU", "WE", "TH", "FR", "SA", "SU"};

void ParseUntil(const std::string& value, CompiledSchedule& c) {
  const auto fail = [] { return Invalid("schedule.rrule UNTIL must be YYYYMMDD, YYYYMMDDTHHMMSS or YYYYMMDDTHHMMSSZ"); };
  auto day = ParseCompactDate(std::string_view(value).substr(0, 8));
  if (!day) throw fail();
  if (value.size() == 8) {
    c.until_kind = UntilKind::kDate;
  } else if ((value.size() == 15 || (value.size() == 16 && value.back() == 'Z')) && value[8] == 'T') {
    auto h = Digits(std::string_view(value).substr(9, 2)), m = Digits(std::string_view(value).substr(11, 2)),
         s = Digits(std::string_view(value).substr(13, 2));
    if (!h || !m || !s || *h > 23 || *m > 59 || *s > 59) throw fail();
    c.until_second = *h * 3600 + *m * 60 + *s;
    c.until_kind = value.size() == 15 ? UntilKind::kLocal : UntilKind::kUtc;
    c.until_ms = (*day * 86400 + c.until_second) * 1000;
  } else {
    throw fail();
  }
  c.until_day = *day;
}

void ParseRRule(std::string_view text, CompiledSchedule& c) {
  if (text.size() > kMaxRRuleBytes) throw Invalid(fmt::format("schedule.rrule is longer than {} characters", kMaxRRuleBytes));
  c.interval = 1;
  std::vector<std::string> seen;
  bool weekly = false, monthly = false;
  size_t pos = 0;
  while (true) {
    size_t semi = text.find(';', pos);
    std::string_view part = text.substr(pos, semi == std::string_view::npos ? std::string_view::npos : semi - pos);
    size_t eq = part.find('=');
    std::string key = eq == std::string_view::npos ? "" : base::Upper(base::Trim(part.substr(0, eq)));
    std::string value = eq == std::string_view::npos ? "" : base::Upper(base::Trim(part.substr(eq + 1)));
    if (key.empty() || value.empty()) throw Invalid("schedule.rrule must be KEY=VALUE parts separated by ;");
    for (const auto& [refused, message] : kRefusedParts) {
      if (key == refused) throw Invalid(message);
    }
    if (std::find(seen.begin(), seen.end(), key) != seen.end()) throw Invalid("schedule.rrule has " + key + " twice");
    seen.push_back(key);
    if (key == "FREQ") {
      if (value == "DAILY") c.freq = Freq::kDaily;
      else if (value == "WEEKLY") c.freq = Freq::kWeekly, weekly = true;
      else if (value == "MONTHLY") c.freq = Freq::kMonthly, monthly = true;
      else throw Invalid("schedule.rrule FREQ must be DAILY, WEEKLY or MONTHLY");
    } else if (key == "WKST") {
      if (value != "MO") throw Invalid("schedule.rrule WKST must be MO: weeks start on Monday");
    } else if (key == "BYDAY") {
      size_t from = 0;
      while (true) {
        size_t comma = value.find(',', from);
        std::string_view code = std::string_view(value).substr(from, comma == std::string::npos ? std::string::npos : comma - from);
        auto it = std::find(std::begin(kDayCodes), std::end(kDayCodes), code);
        if (it == std::end(kDayCodes)) {
          throw Invalid("schedule.rrule BYDAY must be MO, TU, WE, TH, FR, SA or SU (no ordinals)");
        }
        size_t weekday = static_cast<size_t>(it - std::begin(kDayCodes)) + 1;
        if (c.by_day[weekday]) throw Invalid("schedule.rrule BYDAY repeats a day");
        c.by_day[weekday] = true;
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
      c.has_by_day = true;
    } else if (key == "UNTIL") {
      ParseUntil(value, c);
    } else if (key == "INTERVAL") {
      auto n = Digits(value);
      if (!n || *n < 1 || *n > kMaxInterval) throw Invalid(fmt::format("schedule.rrule INTERVAL must be 1 to {}", kMaxInterval));
      c.interval = *n;
    } else if (key == "BYMONTHDAY") {
      size_t from = 0;
      while (true) {
        size_t comma = value.find(',', from);
        auto n = SignedDigits(std::string_view(value).substr(from, comma == std::string::npos ? std::string::npos : comma - from));
        if (!n || *n == 0 || *n < -31 || *n > 31) throw Invalid("schedule.rrule BYMONTHDAY must be 1 to 31 or -1 to -31");
        int day = static_cast<int>(*n);
        if (std::find(c.by_month_day.begin(), c.by_month_day.end(), day) != c.by_month_day.end()) {
          throw Invalid("schedule.rrule BYMONTHDAY repeats a day");
        }
        c.by_month_day.push_back(day);
        if (comma == std::string::npos) break;
        from = comma + 1;
      }
    } else {
      throw Invalid("schedule.rrule has an unknown part: FREQ, INTERVAL, BYDAY, BYMONTHDAY, UNTIL and WKST are supported");
    }
    if (semi == std::string_view::npos) break;
    pos = semi + 1;
  }
  if (c.freq == Freq::kNone) throw Invalid("schedule.rrule needs FREQ");
  if (c.has_by_day && !weekly) throw Invalid("schedule.rrule BYDAY needs FREQ=WEEKLY");
  if (!c.by_month_day.empty() && !monthly) throw Invalid("schedule.rrule BYMONTHDAY needs FREQ=MONTHLY");
  if (!c.has_start) {
    if (c.interval > 1) {
      throw Invalid("schedule.start is required when INTERVAL is more than 1: it is the first day the interval counts from");
    }
    if (weekly && !c.has_by_day) throw Invalid("schedule.rrule FREQ=WEEKLY needs BYDAY or schedule.start");
    if (monthly && c.by_month_day.empty()) throw Invalid("schedule.rrule FREQ=MONTHLY needs BYMONTHDAY or schedule.start");
  }
  if ((c.until_kind == UntilKind::kDate || c.until_kind == UntilKind::kLocal) && c.has_start && c.until_day < c.start) {
    throw Invalid("schedule.rrule UNTIL is before schedule.start");
  }
}

int64_t PositiveMod(int64_t a, int64_t b) {
  int64_t r = a % b;
  return r < 0 ? r + b : r;
}

bool Recurs(const CompiledSchedule& c, int64_t d) {
  if (c.has_start && d < c.start) return false;
  if (c.has_end && d > c.end) return false;
  if (c.exdates.contains(d)) return false;
  if (c.until_kind == UntilKind::kDate && d > c.until_day) return false;
  switch (c.freq) {
    case Freq::kNone:
      return true;
    case Freq::kDaily:
      return c.interval == 1 || PositiveMod(d - c.start, c.interval) == 0;
    case Freq::kWeekly: {
      int weekday = base::WeekdayOf(d);
      if (c.has_by_day ? !c.by_day[static_cast<size_t>(weekday)] : weekday != base::WeekdayOf(c.start)) return false;
      if (c.interval == 1) return true;
      int64_t monday = d - weekday + 1, start_monday = c.start - base::WeekdayOf(c.start) + 1;
      return PositiveMod((monday - start_monday) / 7, c.interval) == 0;
    }
    case Freq::kMonthly: {
      auto ymd = DateOf(d);
      if (c.interval > 1) {
        auto start = DateOf(c.start);
        int64_t months = (int{ymd.year()} - int{start.year()}) * 12LL + unsigned{ymd.month()} - unsigned{start.month()};
        if (PositiveMod(months, c.interval) != 0) return false;
      }
      int mday = static_cast<int>(unsigned{ymd.day()});
      if (c.by_month_day.empty()) return mday == static_cast<int>(unsigned{DateOf(c.start).day()});
      int length = static_cast<int>(unsigned{(ymd.year() / ymd.month() / date::last).day()});
      for (int n : c.by_month_day) {
        if ((n > 0 ? n : length + 1 + n) == mday) return true;
      }
      return false;
    }
  }
  return false;
}

bool Starts(const CompiledSchedule& c, const CompiledWindow& w, int64_t d, const base::Zone& zone) {
  if (!w.days.empty() && std::find(w.days.begin(), w.days.end(), base::WeekdayOf(d)) == w.days.end()) return false;
  if (!Recurs(c, d)) return false;
  if (c.until_kind == UntilKind::kLocal || c.until_kind == UntilKind::kUtc) {
    int64_t start_ms = zone.Instant(d, w.from * 60LL);
    int64_t until_ms = c.until_kind == UntilKind::kUtc ? c.until_ms : zone.Instant(c.until_day, c.until_second);
    if (start_ms > until_ms) return false;
  }
  return true;
}

}  // namespace

std::optional<int> ParseClock(std::string_view text) {
  if (text.size() != 5 || text[2] != ':') return std::nullopt;
  auto h = Digits(text.substr(0, 2)), m = Digits(text.substr(3, 2));
  if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
  return static_cast<int>(*h * 60 + *m);
}

std::optional<int64_t> ParseDate(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  std::string compact = std::string(text.substr(0, 4)) + std::string(text.substr(5, 2)) + std::string(text.substr(8, 2));
  return ParseCompactDate(compact);
}

int IsoWeekday(int64_t at_ms, const base::Zone& zone) { return zone.At(at_ms).weekday; }

CompiledSchedule Compile(const Schedule& s) {
  CompiledSchedule c;
  if (!s.from.empty() || !s.to.empty() || !s.days.empty()) {
    if (!s.windows.empty() || !s.rrule.empty()) {
      throw Invalid("schedule takes either from, to and days, or windows and rrule, not both");
    }
    auto from = ParseClock(s.from);
    if (!from) throw Invalid("schedule.from must be HH:MM");
    auto to = ParseClock(s.to);
    if (!to) throw Invalid("schedule.to must be HH:MM");
    CheckDays(-1, s.days);
    c.windows.push_back({*from, *to, s.days});
  } else {
    if (s.windows.empty()) throw Invalid("schedule needs from and to, or at least one window");
    if (s.windows.size() > kMaxWindows) throw Invalid(fmt::format("schedule.windows has more than {} windows", kMaxWindows));
    for (size_t i = 0; i < s.windows.size(); ++i) {
      const Window& w = s.windows[i];
      auto from = ParseClock(w.from);
      if (!from) throw Invalid(fmt::format("schedule.windows[{}].from must be HH:MM", i));
      auto to = ParseClock(w.to);
      if (!to) throw Invalid(fmt::format("schedule.windows[{}].to must be HH:MM", i));
      CheckDays(static_cast<int>(i), w.days);
      c.windows.push_back({*from, *to, w.days});
    }
  }
  if (!s.start.empty()) {
    auto d = ParseDate(s.start);
    if (!d) throw Invalid("schedule.start must be a date YYYY-MM-DD");
    c.start = *d, c.has_start = true;
  }
  if (!s.end.empty()) {
    auto d = ParseDate(s.end);
    if (!d) throw Invalid("schedule.end must be a date YYYY-MM-DD");
    c.end = *d, c.has_end = true;
  }
  if (c.has_start && c.has_end && c.end < c.start) throw Invalid("schedule.end is before schedule.start");
  if (s.exdates.size() > kMaxExdates) throw Invalid(fmt::format("schedule.exdates has more than {} dates", kMaxExdates));
  for (const auto& text : s.exdates) {
    auto d = ParseDate(text);
    if (!d) throw Invalid("schedule.exdates must hold dates YYYY-MM-DD");
    if (!c.exdates.insert(*d).second) throw Invalid("schedule.exdates repeats a date");
  }
  if (!s.rrule.empty()) ParseRRule(s.rrule, c);
  if (s.override) {
    if (s.override->state != "on" && s.override->state != "off") throw Invalid("schedule.override.state must be on or off");
    if (s.override->until_ms <= 0) throw Invalid("schedule.override.until_ms must be a time in Unix milliseconds");
  }
  return c;
}

void Validate(const Schedule& schedule) { Compile(schedule); }

bool Contains(const std::optional<Schedule>& schedule, int64_t at_ms, const base::Zone& zone) noexcept {
  if (!schedule) return true;
  try {
    CompiledSchedule c = Compile(*schedule);
    if (schedule->override && at_ms < schedule->override->until_ms) return schedule->override->state == "on";
    base::LocalTime t = zone.At(at_ms);
    for (const CompiledWindow& w : c.windows) {
      if (w.from == w.to) {
        if (Starts(c, w, t.day, zone)) return true;
      } else if (w.from < w.to) {
        if (w.from <= t.minute && t.minute < w.to && Starts(c, w, t.day, zone)) return true;
      } else if (t.minute >= w.from) {
        if (Starts(c, w, t.day, zone)) return true;
      } else if (t.minute < w.to) {
        // The window began yesterday: its day list and dates are yesterday's.
        if (Starts(c, w, t.day - 1, zone)) return true;
      }
    }
    return false;
  } catch (...) {
    return false;
  }
}

}  // namespace tavrel::rules
