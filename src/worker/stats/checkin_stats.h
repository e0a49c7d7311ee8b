// The check-in block of the statistics report: final check-ins of a range
// by kind, per local day, per person (with each person's day figures) and
// per check-in point, and the count of a comparison window. Provisional
// outs of running presence sessions never count.
//
// Threads: any; reads the store only (and writes the memo given).
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/zone.h"
#include "checkin/point.h"
#include "store/checkins.h"
#include "store/read_memo.h"
#include "store/store.h"

namespace tavrel::worker {

// At most this many check-ins are read for one report.
inline constexpr int64_t kMaxStatsCheckins = 100'000;
// The day list's cap: a range of under 366 days touches at most 367.
inline constexpr int kMaxStatsDays = 367;

struct CheckinStatsRange {
  int64_t from_ms = 0;  // the range, both ends inclusive
  int64_t to_ms = 0;
  int64_t previous_from_ms = 0;  // the comparison window; may be 0 or below
  int64_t previous_to_ms = 0;
  std::vector<std::string> cameras = {};  // empty: every camera
  base::Zone zone = {};
};

struct CheckinStatsSources {
  // The stored points; throws the store's failure.
  std::function<std::vector<checkin::Point>()> points = {};
  // A person's current name; empty when unknown.
  std::function<std::string(const std::string& person_id)> person_name = {};
  // The name stored with a check-in, opened; empty when it does not open.
  std::function<std::string(const store::Checkin& c)> stored_name = {};
};

// The block's object. Throws the points' or the store's failure, and no
// partial block is made. With a memo, what the rows give is kept there
// while the database is unchanged; names are asked for every block.
json::Json CheckinStats(store::Store& s, const CheckinStatsSources& src, const CheckinStatsRange& r,
                        store::ReadMemo* memo = nullptr);

}  // namespace tavrel::worker
