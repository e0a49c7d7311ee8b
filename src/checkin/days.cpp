#include "checkin/days.h"

#include <algorithm>

#include <date/date.h>
#include <fmt/format.h>

#include "rules/schedule.h"

namespace tavrel::checkin {
namespace {

std::string DayText(int64_t day_number) {
  const date::year_month_day ymd{date::sys_days{date::days{day_number}}};
  return fmt::format("{:04}-{:02}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                     static_cast<unsigned>(ymd.day()));
}

int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

std::string Day(int64_t unix_ms, const base::Zone& zone) { return DayText(zone.At(unix_ms).day); }

std::optional<Date> ParseDay(std::string_view day) {
  const auto n = rules::ParseDate(day);
  if (!n) return std::nullopt;
  const date::year_month_day ymd{date::sys_days{date::days{*n}}};
  return Date{static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
              static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

std::optional<int64_t> Clock(std::string_view day, int64_t minutes, const base::Zone& zone) {
  const auto n = rules::ParseDate(day);
  if (!n) return std::nullopt;
  const int64_t days = FloorDiv(minutes, 1440);
  return zone.Instant(*n + days, (minutes - days * 1440) * 60);
}

std::string AddDays(std::string_view day, int64_t n) {
  const auto d = rules::ParseDate(day);
  return d ? DayText(*d + n) : std::string(day);
}

std::map<std::string, DayStat> Aggregate(const std::vector<Entry>& entries, const base::Zone& zone) {
  // Sorted by reference and keyed by day number: no string is copied or
  // compared per entry.
  std::vector<const Entry*> sorted;
  sorted.reserve(entries.size());
  for (const Entry& e : entries) sorted.push_back(&e);
  std::stable_sort(sorted.begin(), sorted.end(), [](const Entry* a, const Entry* b) { return a->at_ms < b->at_ms; });
  std::map<int64_t, DayStat> days;
  const Entry* open = nullptr;
  int64_t open_day = 0;
  for (const Entry* e : sorted) {
    const bool in = e->kind == "in" || e->kind == "seen";
    if (!in && e->kind != "out") continue;
    // More than a day apart is no pair; exactly 24 h still pairs.
    if (open != nullptr && e->at_ms - open->at_ms > kDayMs) {
      days[open_day].broken = true;
      open = nullptr;
    }
    if (in) {
      if (open != nullptr) {
        days[open_day].count++;
        continue;
      }
      open_day = zone.At(e->at_ms).day;
      DayStat& d = days[open_day];
      d.count++;
      if (d.first_in_ms == 0 || d.first_in_ms > e->at_ms) d.first_in_ms = e->at_ms;
      open = e;
    } else if (open != nullptr) {
      DayStat& d = days[open_day];
      d.count++;
      d.pairs++;
      d.present_ms += e->at_ms - open->at_ms;
      d.last_out_ms = std::max(d.last_out_ms, e->at_ms);
      open = nullptr;
    } else {
      DayStat& d = days[zone.At(e->at_ms).day];
      d.count++;
      d.broken = true;
      d.last_out_ms = std::max(d.last_out_ms, e->at_ms);
    }
  }
  if (open != nullptr) days[open_day].broken = true;
  std::map<std::string, DayStat> out;
  for (auto& [number, d] : days) {
    d.day = DayText(number);
    d.complete = d.pairs > 0 && !d.broken;
    out.emplace_hint(out.end(), d.day, std::move(d));
  }
  return out;
}

}  // namespace tavrel::checkin
