// The lock view: the one JSON object of 20 members that the locks API, the
// live lock states and the lock metrics show for a lock. Pure: what needs
// the store, the analysis or the files is given by the caller.
#pragma once

#include <cstdint>
#include <optional>

#include "base/json.h"
#include "locks/definition.h"
#include "store/locks.h"
#include "vision/lock/lock.h"

namespace tavrel::locks {

// What the view shows beside the row and its definition.
struct ViewParts {
  bool armed_now = false;                              // the arming rule at the worker's clock
  std::optional<lock::Status> live{};                  // the analysis' current state of the lock, when it reports one
  json::Json exclude_group_ids = json::Json::array();  // the groups the lock leaves out
  json::Json auto_tuned{};                             // the tuning record that applies, else null
  json::Json open_incident{};                          // the alert view of the newest open incident, else null
  json::Json reference{};                              // {url, taken_ms} of the own reference picture, else null
};

// id, did, name, kind, shape (LockShapeView), class, triggers (occluded
// seconds 0 as 10, no distance_m as 0.5), sensitivity, include_family,
// exclude_group_ids, armed (the row's switch), schedule (as stored),
// cooldown_seconds, actions (masked; [] when none), created_from, state
// ("disarmed" when not armed now, else the live state, else the stored
// one), state_since (Unix seconds of that state, also when disarmed),
// auto_tuned, open_incident, reference. def holds the unsealed actions;
// give LockDef{} for a definition that does not decode. Never throws.
json::OrderedJson LockView(const store::StoredLock& row, const LockDef& def, const ViewParts& parts);

// state and state_since as the view gives them.
struct ShownState {
  std::string state{};
  int64_t since_s = 0;
  bool operator==(const ShownState&) const = default;
};
ShownState StateShown(const store::StoredLock& row, bool armed_now, const std::optional<lock::Status>& live);

}  // namespace tavrel::locks
