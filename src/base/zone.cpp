#include "base/zone.h"

#include <chrono>
#include <string>

#include <date/tz.h>

#include "base/error.h"

namespace tavrel::base {

using std::chrono::milliseconds;
using std::chrono::seconds;

Zone Zone::Named(std::string_view name) {
  try {
    return Zone(date::locate_zone(std::string(name)));
  } catch (const std::exception&) {
    throw Error("base: unknown time zone \"" + std::string(name) + "\"");
  }
}

std::string Zone::Name() const { return tz_ == nullptr ? "UTC" : std::string(tz_->name()); }

Zone Zone::NamedOrLocal(std::string_view name) {
  if (name.empty()) return Local();
  try {
    return Named(name);
  } catch (const std::exception&) {
    return Local();
  }
}

Zone Zone::Local() {
  try {
    return Zone(date::current_zone());
  } catch (const std::exception&) {
    return Zone();
  }
}

int WeekdayOf(int64_t day) {
  // 1970-01-01 was a Thursday (ISO 4).
  int64_t w = (day + 3) % 7;
  if (w < 0) w += 7;
  return static_cast<int>(w) + 1;
}

LocalTime Zone::At(int64_t unix_ms) const {
  auto instant = date::sys_time<milliseconds>(milliseconds(unix_ms));
  int64_t offset_s = 0;
  if (tz_ != nullptr) offset_s = tz_->get_info(instant).offset.count();
  const int64_t local_s = std::chrono::floor<seconds>(instant).time_since_epoch().count() + offset_s;
  int64_t day = local_s / 86400;
  int64_t rest = local_s % 86400;
  if (rest < 0) rest += 86400, --day;
  return {day, static_cast<int>(rest / 60), static_cast<int>(rest % 60), WeekdayOf(day), offset_s};
}

int64_t Zone::Instant(int64_t day, int64_t second_of_day) const {
  const int64_t local_s = day * 86400 + second_of_day;
  if (tz_ == nullptr) return local_s * 1000;
  auto local = date::local_seconds(seconds(local_s));
  return std::chrono::duration_cast<milliseconds>(tz_->to_sys(local, date::choose::earliest).time_since_epoch())
      .count();
}

}  // namespace tavrel::base
