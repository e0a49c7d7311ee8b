// A time zone for local wall times: the one place the hub reads the
// time-zone database (the date library over the system's tzdata).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace date {
class time_zone;
}

namespace tavrel::base {

// Calendar days count from 1970-01-01 (day 0), negative before it.
struct LocalTime {
  int64_t day = 0;      // day number of the local date
  int minute = 0;       // minutes since local midnight, 0..1439
  int second = 0;       // seconds within the minute
  int weekday = 4;      // ISO weekday of the local date, Monday 1 .. Sunday 7
  int64_t offset_s = 0; // the zone's offset from UTC at that moment
};

class Zone {
 public:
  // UTC.
  Zone() = default;
  // A zone of the database by its name ("Europe/Berlin", "UTC"); throws
  // tavrel::Error for a name the database does not hold.
  static Zone Named(std::string_view name);
  // The machine's own zone; UTC when the machine names none the database
  // holds.
  static Zone Local();
  // Named for a name the database holds; Local for an empty or unknown
  // one (a configured zone that does not open falls back, never fails).
  static Zone NamedOrLocal(std::string_view name);

  // The database's name of the zone ("Europe/Berlin"); "UTC" for UTC.
  std::string Name() const;

  // The local wall time of an instant.
  LocalTime At(int64_t unix_ms) const;

  // The instant of a local wall time (day number plus seconds since its
  // midnight). A time skipped by a forward shift, or repeated by a backward
  // one, takes the earliest instant it can name.
  int64_t Instant(int64_t day, int64_t second_of_day) const;

 private:
  explicit Zone(const date::time_zone* tz) : tz_(tz) {}
  const date::time_zone* tz_ = nullptr;  // nullptr = UTC
};

// ISO weekday of a day number, Monday 1 .. Sunday 7.
int WeekdayOf(int64_t day);

}  // namespace tavrel::base
