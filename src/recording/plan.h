// Capacity planning of the ring: how the ring budget is split among the
// cameras, how fast rings and clips fill, and the days a share holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "base/error.h"

namespace tavrel::recording {

inline constexpr Sentinel kErrRateUnknown{"recording: no measured rate to size the ring"};

struct Plan {
  std::map<std::string, int64_t, std::less<>> shares;
  int64_t default_share = 0;
  std::set<std::string, std::less<>> continuous;
  int64_t others = 0;  // ring bytes of the cameras outside `continuous`
};

struct Rate {
  int64_t bytes_per_day = 0;
  bool measured = false;
};

// The ring size that holds the continuous cameras for some days.
struct AutoRing {
  int64_t ring_bytes = 0;
  bool capped = false;
  std::optional<int64_t> free_after;  // nothing when free space is unknown
  double days = 0;
};

// How long a camera's ring holds, for the storage report.
struct RingDays {
  std::optional<int64_t> bytes_per_day;       // when measured
  std::optional<double> ring_days_estimated;  // what the share holds at that rate
  std::optional<double> ring_days_effective;  // what the ring keeps in fact
  std::string limited_by;  // "off", "events_mode", "days", "space" or "measuring"
};

// 10 minutes as a fraction of a day: what an events-mode ring keeps.
inline constexpr double kEventsModeDays = 0.006944444444444444;

// The days of a camera in a recording mode, with its rate, retention days
// and share.
RingDays CameraDays(const std::string& mode, const Rate& rate, int64_t retention_days, int64_t share);

// The integer part of x * 10, divided by 10.
double CutToTenth(double x);

}  // namespace tavrel::recording
