// Automatic tuning of object locks after repeated false alarms: which locks
// are due, the next tuning record on the sensitivity ladder (high, medium,
// low), and what the record means for the lock in force and in its view.
// Pure: records and traces come in, records and JSON go out.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "store/lock_traces.h"

namespace tavrel::locks {

// History entries kept in a tuning record.
inline constexpr size_t kTuningHistory = 20;

// The sensitivity in force: the record's when it was based on the
// configured sensitivity and has lowered it (steps not 0), else the
// configured one.
std::string TunedSensitivity(const std::optional<store::LockTuning>& record, std::string_view configured);

// The lock view's auto_tuned: null when TunedSensitivity gives the
// configured sensitivity, else steps, sensitivity, base_sensitivity, at
// (Unix seconds), at_lowest and reason "false_alarms".
json::Json AutoTunedJson(const std::optional<store::LockTuning>& record, std::string_view configured);

// One tuning: the record to store and the entry it added (JSON text), which
// also goes into every triggering trace.
struct NextTune {
  store::LockTuning record{};
  std::string entry{};
  std::string from{};  // the sensitivity before
};

// The next step for the lock: the record is continued while its base is the
// configured sensitivity, else started afresh (history dropped); one step
// further down the ladder, or held at "low" with the floor mark (and the
// step not counted) once below the lowest. A history that does not decode
// as a list starts empty. Never throws.
NextTune Tune(std::string_view lock_id, const std::optional<store::LockTuning>& record, std::string_view configured,
              const std::vector<std::string>& event_ids, int64_t now_ms);

// A lock whose false alarms call for a tuning, with the event ids of the
// traces counted.
struct DueTune {
  std::string lock_id{};
  std::vector<std::string> event_ids{};
};

// From the false-alarm traces (newest first): per lock, the traces after
// its last tuning (tuned_ms by lock id; absent: all); a lock is due when
// they name two or more incidents (a trace without one counts as its own).
// In lock id order.
std::vector<DueTune> DueTunes(const std::vector<store::LockTrace>& traces,
                              const std::map<std::string, int64_t, std::less<>>& tuned_ms);

}  // namespace tavrel::locks
