// Lock decision traces, the automatic tuning of locks and the figures of
// the lock metrics report (push latencies, incident states).
//
// A trace belongs to its lock event and goes with the event row. On a
// database without these tables (or columns) listings are empty and
// lookups throw kErrNotFound; other writes report the error. See store.h
// for threading and errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "store/store.h"

namespace tavrel::store {

struct LockTrace {
  std::string event_id = {};
  std::string lock_id = {};
  std::string incident_id = {};
  std::string did = {};
  std::string kind = {};  // the lock event kind, e.g. lock_moved
  int64_t at_ms = 0;      // when the lock concluded
  int64_t onset_ms = 0;
  std::string sensitivity = {};
  std::string params = {};  // version of the decision parameters
  int64_t clip_from_ms = 0;
  int64_t clip_to_ms = 0;
  std::string trace = {};      // JSON of the per-frame features
  std::string auto_tune = {};  // JSON; empty when the trace tuned nothing
  int64_t created_ms = 0;
  // Read from the trace's incident and event; never written.
  std::string verdict = {};
  int64_t acked_ms = 0;
  std::string feedback = {};

  // "false_alarm", "ok", "acked" or "" (unlabelled); false alarms first.
  std::string Label() const;
  // The unit false alarms are counted in: the incident, else the event.
  const std::string& Key() const { return incident_id.empty() ? event_id : incident_id; }
};

struct LockTraceFilter {
  std::string lock_id = {};
  std::string did = {};
  int64_t from_ms = 0;  // > 0 to apply
  int64_t to_ms = 0;    // > 0 to apply
  int64_t limit = 0;    // below 1 counts as 500
  bool wrong_only = false;
};

struct LockTuning {
  std::string lock_id = {};
  std::string base = {};  // the owner's sensitivity when tuning began
  std::string sensitivity = {};
  int64_t steps = 0;
  bool floor = false;  // at the lowest sensitivity
  int64_t tuned_ms = 0;
  std::string history = {};  // JSON
};

// Inserts the trace, its incident taken from the event when it has none.
// A trace of the event already stored takes only the new incident, trace,
// onset and clip window. kErrNotFound when the table is missing.
void PutLockTrace(Store& s, const LockTrace& t);
// By at_ms descending, then event_id.
std::vector<LockTrace> LockTraces(Store& s, const LockTraceFilter& f);
LockTrace GetLockTrace(Store& s, std::string_view event_id);  // kErrNotFound
// Gives each trace without an incident the incident its event has now.
void LinkTraceIncidents(Store& s);
// One statement per id, no transaction: the traces before a failure stay
// updated.
void SetTraceAutoTune(Store& s, const std::vector<std::string>& event_ids, std::string_view auto_tune);

// For each trace from since_ms on, the time from its conclusion until the
// user was first told (a push of its incident from 1 s before to 120 s
// after, else a successful notify run of its event), 0 at least; traces
// with neither are left out. No order.
std::vector<int64_t> PushLatencies(Store& s, int64_t since_ms);
// Lock incidents opened from since_ms on, counted per state.
std::map<std::string, int64_t> LockIncidentStates(Store& s, int64_t since_ms);

LockTuning GetLockTuning(Store& s, std::string_view lock_id);  // kErrNotFound
// By lock_id.
std::vector<LockTuning> LockTunings(Store& s);
// Inserts or replaces the lock's row.
void PutLockTuning(Store& s, const LockTuning& t);

}  // namespace tavrel::store
