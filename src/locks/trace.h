// Lock decision traces: what a lock saw around one of its events, built
// from the recent per-frame decisions, state changes and people near the
// lock that the worker keeps in memory. Pure: the history and the lock come
// in, the trace document goes out as JSON text.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "locks/definition.h"
#include "vision/lock/decision.h"

namespace tavrel::locks {

// The version of the lock detector's parameters that traces record.
inline constexpr char kTraceParamsVersion[] = "lock-2026-12-06-object";

// Before and after the event: the decisions a trace looks at.
inline constexpr int64_t kTraceBeforeMs = 20'000;
inline constexpr int64_t kTraceAfterMs = 5'000;
// The state changes a trace keeps.
inline constexpr int64_t kTraceStatesMs = 120'000;
// At most this many decisions and people entries reach one document.
inline constexpr size_t kTraceDecisions = 120;
inline constexpr size_t kTracePeople = 60;

// One frame's judgement of one lock, as the history keeps it: the decision
// without its lock id, its observation one of our own static names (or
// empty), so that copying it never allocates.
struct TraceDecision {
  int64_t at_ms = 0;
  lock::State state = lock::State::kUnknown;
  float similarity = 0;
  float same_threshold = 0;
  bool detected = false;
  float shift = 0;
  float iou = 0;
  float disp_threshold = 0;
  int people = 0;
  float nearest_m = -1;
  int vehicles = 0;
  bool night = false;
  bool suspended = false;
  float brightness = 0;
  int refs = 0;
  bool object = false;
  float meters = 0;
  float iou_limit = 0;
  float min_meters = 0;
  std::string_view obs{};  // "present", "elsewhere", "missing", "unsure" or empty
};

// Never allocates: fit for the per-frame hook.
TraceDecision FromDecision(const lock::Decision& d);

struct TraceState {
  std::string state{};
  int64_t at_ms = 0;
};

struct TracePerson {
  int64_t at_ms = 0;
  uint64_t track_id = 0;
  std::string state{};
  double distance_m = 0;
  double speed_mps = 0;
};

// The decision says the object is not where it should be: it has a
// reference, is not suspended, and its object model sees it elsewhere or
// missing, or its similarity is under the threshold, or it was detected
// shifted beyond the threshold or overlapping under half.
bool Off(const TraceDecision& d);

// The decisions of one event's trace.
struct TraceWindow {
  std::vector<TraceDecision> kept{};  // in time order, the conclusion among them
  std::optional<TraceDecision> conclusion{};
  int64_t onset_ms = 0;  // when the change began; 0 when unknown
};

// From the lock's recent decisions (oldest first): the window from 20 s
// before to 5 s after the event, its conclusion (the last decision not after
// the event), the onset for lock_moved and lock_removed (the start of the
// unbroken run of off decisions that ends at the conclusion; 0 when the
// conclusion is not off), and every ceil(n / 120)-th decision of the window
// together with the conclusion.
TraceWindow Window(const std::vector<TraceDecision>& decisions, int64_t event_ms, std::string_view kind);

// The state changes from 120 s before the event on, all of them.
std::vector<TraceState> KeptStates(const std::vector<TraceState>& states, int64_t event_ms);
// The people from 20 s before to 5 s after the event, every ceil(k / 60)-th.
std::vector<TracePerson> KeptPeople(const std::vector<TracePerson>& people, int64_t event_ms);

// The parameters in force for the trace.
struct TraceParams {
  std::string sensitivity{};  // after automatic tuning
  std::string base_sensitivity{};
  int64_t auto_tune_steps = 0;
};

// Everything one trace document holds.
struct TraceInput {
  std::string kind{};             // the event kind
  std::optional<LockDef> lock{};  // none when the definition does not decode
  TraceParams params{};
  TraceWindow window{};
  std::vector<TraceState> states{};   // already kept
  std::vector<TracePerson> people{};  // already kept
  uint64_t track_id = 0;
  std::string person_id{};
};

// The document as its JSON object: event, lock, params, conclusion,
// states, decisions, people, track_id, person_id.
json::OrderedJson TraceDocument(const TraceInput& in);
json::OrderedJson TraceDecisionJson(const TraceDecision& d);

}  // namespace tavrel::locks
