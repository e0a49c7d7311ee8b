#include "vision/xcam/track.h"

#include <date/date.h>
#include <fmt/format.h>

namespace tavrel::xcam {

int64_t Track::DayNumber(const base::Zone& zone) const {
  // Floor to milliseconds: an instant just before midnight stays on its day
  // also before 1970.
  int64_t ms = start_ns / 1'000'000 - (start_ns % 1'000'000 < 0 ? 1 : 0);
  return zone.At(ms).day;
}

std::string Track::Day(const base::Zone& zone) const {
  date::year_month_day ymd{date::sys_days{date::days{DayNumber(zone)}}};
  return fmt::format("{:04}-{:02}-{:02}", int{ymd.year()}, unsigned{ymd.month()}, unsigned{ymd.day()});
}

}  // namespace tavrel::xcam
