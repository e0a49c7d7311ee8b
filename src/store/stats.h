// Statistics queries of the statistics report: displayed events per
// camera and kind, per local day, per local weekday and hour, recognised
// people, incidents and pushes. Read only.
//
// Displayed events are rows that the review has seen (review_kind set) and
// that were not merged into another. Local days and hours come from the
// scope's offsets, which ZoneShifts reads from the time-zone database. See
// store.h for threading and errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

// The offset of local time from UTC (positive east) in force from from_ms.
struct ZoneShift {
  int64_t from_ms = 0;
  int64_t offset_ms = 0;
};

struct StatsScope {
  std::vector<std::string> dids = {};  // empty: every camera
  int64_t from_ms = 0;                 // inclusive
  int64_t to_ms = 0;                   // inclusive
  // Ascending; the first holds at from_ms (its own from_ms is not read),
  // each further one is a change inside the range. Empty: UTC.
  std::vector<ZoneShift> shifts = {};
};

struct KindCount {
  std::string did = {};
  std::string kind = {};
  int64_t events = 0;
  int64_t with_known = 0;      // someone recognised
  int64_t with_unknown = 0;    // someone nobody recognised
  int64_t unknown_people = 0;  // sum of the unrecognised
  int64_t several = 0;         // two people or more
  int64_t vehicle = 0;
  int64_t animal = 0;
  int64_t night = 0;  // local start from 22:00 to before 06:00

  bool operator==(const KindCount&) const = default;
};

struct DayCount {
  int64_t day = 0;  // local days since 1970-01-01
  std::string kind = {};
  int64_t events = 0;

  bool operator==(const DayCount&) const = default;
};

struct HourCount {
  int64_t weekday = 0;  // 0 Monday ... 6 Sunday
  int64_t hour = 0;     // local
  int64_t events = 0;

  bool operator==(const HourCount&) const = default;
};

struct PersonCount {
  std::string person_id = {};
  int64_t events = 0;
  int64_t last_ms = 0;  // the latest start

  bool operator==(const PersonCount&) const = default;
};

struct IncidentStats {
  int64_t count = 0;
  int64_t open = 0;
  int64_t acked = 0;
  int64_t confirmed = 0;
  int64_t false_alarm = 0;
  int64_t median_ack_ms = -1;  // -1 when nothing was acknowledged
  std::map<int64_t, int64_t> by_severity = {};  // lock incidents only
};

// The offsets of the named zone ("Europe/Berlin") over from_ms..to_ms:
// the one in force at from_ms, then each change up to to_ms. Throws
// "store: unknown time zone ..." for a name the database lacks.
std::vector<ZoneShift> ZoneShifts(std::string_view zone, int64_t from_ms, int64_t to_ms);

// Only buckets holding an event appear.
// By did, kind.
std::vector<KindCount> StatsGroups(Store& s, const StatsScope& scope);
// By day, kind.
std::vector<DayCount> StatsDays(Store& s, const StatsScope& scope);
// By weekday, hour.
std::vector<HourCount> StatsHours(Store& s, const StatsScope& scope);
// One row per element of the events' recognised people; most events
// first, then person id.
std::vector<PersonCount> StatsPeople(Store& s, const StatsScope& scope);
// Incidents of the subject kind ("lock", "zone", ...) opened in the scope,
// of its cameras (its did, or for zones a camera its data lists). A
// database without incidents gives the zero result.
IncidentStats StatsIncidents(Store& s, const StatsScope& scope, std::string_view subject_kind);
// Successful pushes sent in the scope; 0 without the notifications table.
int64_t StatsPushes(Store& s, const StatsScope& scope);

}  // namespace tavrel::store
