// The engine's in-memory record of one open event, shared by the steps of
// the engine (rows, pictures, rules, looks). Internal to the package.
//
// Records are shared-owned: the engine's track map holds one while the
// event is open, and timers and action runs may keep one after it closed.
// Fields change only under the engine's observation lock; the signals may
// be awaited from any task.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "analysis/line_crossing.h"
#include "base/cancel.h"
#include "store/events.h"
#include "vision/xcam/track.h"

namespace tavrel::analysis {

// The appearance track of a person event and what was made of it.
struct LookTrack {
  xcam::Track t{};          // tagged and enrolled stay unset
  bool unresolved = false;  // the pipeline could not tell who it is, at least once
  bool applied = false;     // a decision naming a person was applied
  std::string hint{};       // person id of the last hint recorded
  int64_t last_call_ms = 0;
};

struct OpenEvent {
  // Raised once after the first successful row write. Records made without
  // their own (lock events, rows reloaded for a link) share one that is
  // raised already.
  std::shared_ptr<base::Signal> stored;
  // Raised once the identity is final; null for records without one.
  std::shared_ptr<base::Signal> settled;
  store::Event ev{};          // the row as last written, with pending changes
  int64_t last_write_ms = 0;  // engine time of the last write
  // The row exists (written once, or read from the store): later writes
  // only update it. gone: it was deleted while open, so it is never
  // written again.
  bool written = false;
  bool gone = false;
  // The tracker's first sight, once an observation's duration told it.
  std::optional<int64_t> first_seen_ms{};
  float face_q = 0;           // quality of the best face crop written
  float foot_x = 0, foot_y = 0;
  bool has_foot = false;
  std::optional<LookTrack> look{};  // person events with a look sink only
  // Rules fired, and rules whose early alert ran, for this event: under
  // the state lock too, for Engine::Fired.
  std::set<std::string> fired{};
  std::set<std::string> early{};
  std::map<std::string, LineCrossing> lines{};  // line rule id -> state
  std::map<std::string, int64_t> loiter{};      // loitering rule id -> stay began, Unix ms
};

using OpenEventPtr = std::shared_ptr<OpenEvent>;

// Records that never get a signal of their own count as stored from the
// start, so whatever waits for the write never waits on them.
const std::shared_ptr<base::Signal>& AlreadyStored();

}  // namespace tavrel::analysis
