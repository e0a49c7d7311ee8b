// GET /v1/stats: one report over a range of under 366 days of the
// displayed events (by kind, camera, known people, local day, weekday and
// hour) beside a comparison window just before it; for the owner also the
// check-in block and the pushes sent, for the owner and viewers with
// "alerts" the lock and zone incidents. The store counts (one grouped
// query per window, local time pushed into the statements through the
// zone's offsets); this service checks the request, decides the cameras
// and the windows and merges the rows.
//
// The counts read from the store are kept while the database is unchanged
// (any row written, here or by another process, drops them), so a range
// asked again reads no row; names are asked for every reply.
//
// Threads: the server's request tasks, any number at once; the kept counts
// have their own lock. The hooks are called on those tasks and must be
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/json.h"
#include "base/zone.h"
#include "httpserver/request.h"
#include "httpserver/response.h"
#include "store/read_memo.h"
#include "store/stats.h"
#include "store/store.h"
#include "worker/hub/routes.h"
#include "worker/stats/checkin_stats.h"

namespace tavrel::worker {

// The store's statements take at most this many offsets.
inline constexpr size_t kMaxZoneShifts = 64;
// The camera scope of a viewer who may see no camera: it names none.
inline constexpr char kNoCamera[] = "-";

struct StatsReportOptions {
  store::Store* store = nullptr;
  base::Clock* clock = nullptr;
  base::Zone zone = {};        // the worker's zone
  std::string zone_name = {};  // its configured name, "Local" for the machine's own
  // A camera's shown name; empty once it is no longer stored.
  std::function<std::string(const std::string& did)> camera_name = {};
  // The check-in block's points and names (owner only).
  CheckinStatsSources checkins = {};
};

// The comparison windows of a range at now_ms.
struct StatsWindows {
  int64_t previous_from_ms = 0;  // max(from − span − 1, 1)
  int64_t totals_to_ms = 0;      // as much of its span as has passed of the range
};
StatsWindows WindowsOf(int64_t from_ms, int64_t to_ms, int64_t now_ms);

// The zone's offsets over from_ms..to_ms, at most kMaxZoneShifts.
std::vector<store::ZoneShift> ReportShifts(const base::Zone& zone, int64_t from_ms, int64_t to_ms);

class StatsReport {
 public:
  explicit StatsReport(StatsReportOptions options);

  // Binds GET /v1/stats; the service must outlive the table.
  void BindRoutes(RouteBindings& b);
  void HandleStats(httpserver::ResponseWriter& w, httpserver::Request& r);

 private:
  // The counts of a few reports: each takes about 15.
  static constexpr size_t kKeptCounts = 64;

  StatsReportOptions o_;
  store::ReadMemo memo_{kKeptCounts};
};

}  // namespace tavrel::worker
