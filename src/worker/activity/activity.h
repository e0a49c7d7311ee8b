// The activity loop: once a second it tells viewers which cameras the
// analysis is actively watching and hands recording the same verdict as
// each camera's motion flag, from which it keeps the motion spans.
//
// A camera's activity is "motion" when its analysis mode is "awake",
// "focus" or "guard", else "idle"; cameras the analysis does not list have
// none. Without analysis nothing is published and recording is handed an
// empty map, so its motion spans end.
//
// Threads: Tick and Activities from any thread; the functions given are
// called on the caller's thread with no lock of this class held (it has
// none), so they may take their own.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/json_fwd.h"

namespace tavrel::worker {

class Periodic;

using ActivityMap = std::map<std::string, std::string, std::less<>>;

// The activities in an analysis status: its "cameras" entries that carry a
// text "did" and "mode"; others are skipped. Null or another shape: none.
ActivityMap ActivitiesOf(const json::Json& analysis_status);

struct ActivityOptions {
  // The running analysis service's status; null while none runs.
  std::function<json::Json()> analysis_status;
  // Per camera, the number of its locks armed now; empty when unreadable.
  std::function<std::map<std::string, int64_t, std::less<>>()> armed_locks;
  // To viewers through the state hub (which sends only what changed).
  std::function<void(const std::string& did, const std::string& activity, int64_t locks_armed)> publish;
  // Recording's motion flags; empty while recording does not run.
  std::function<void(const std::map<std::string, bool, std::less<>>& moving)> motion;
};

class Activity {
 public:
  explicit Activity(ActivityOptions options);

  // The cameras' activities now (the camera list shows them).
  ActivityMap Activities() const;
  // One round of the loop.
  void Tick() const;
  // Runs Tick once a second on the hub's timer queue until it stops.
  void Start(Periodic& periodic) const;

 private:
  ActivityOptions opts_;
};

}  // namespace tavrel::worker
