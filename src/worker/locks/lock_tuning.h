// What the rest of the locks read of automatic tuning: the sensitivity in
// force and the lock view's auto_tuned. The tuning itself is LockTraces'.
//
// Threads: any; each call is one store read.
#pragma once

#include <optional>
#include <string>

#include "base/json.h"
#include "locks/handoff.h"
#include "store/lock_traces.h"
#include "store/store.h"

namespace tavrel::worker {

// The lock's tuning record; none when it has none or the store cannot be
// read.
std::optional<store::LockTuning> TuningRecord(store::Store& s, const std::string& lock_id);
// The sensitivity in force for the lock, for the hand-off and the traces:
// the tuning record's when it applies, else the configured one (also when
// the store cannot be read).
std::string TunedSensitivity(store::Store& s, const std::string& lock_id, const std::string& configured);
// The same as the hand-off's hook; s outlives it.
locks::Tuned TunedBy(store::Store& s);
// The lock view's auto_tuned: the record that applies, else null.
json::Json AutoTunedJson(store::Store& s, const std::string& lock_id, const std::string& configured);

}  // namespace tavrel::worker
