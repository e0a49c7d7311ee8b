// The lock metrics: the report, its route and the hourly log.
#include <set>

#include "base/log.h"
#include "httpserver/reply.h"
#include "locks/definition.h"
#include "locks/trace_metrics.h"
#include "store/cameras.h"
#include "worker/locks/lock_traces.h"
#include "worker/locks/lock_traces_query.h"

namespace tavrel::worker {
namespace {

constexpr int64_t kDayMs = 24 * 3600 * 1000;
// The report reads at most this many traces.
constexpr int64_t kMetricsTraces = 100'000;

// The live locks' names, and their states as the lock view shows them.
void LiveLocks(store::Store& s, const std::function<json::Json(const std::string&)>& lock_states,
               locks::MetricsInput& in) {
  std::vector<store::StoredLock> rows;
  try {
    rows = store::AllLocks(s);
  } catch (const std::exception&) {
    return;
  }
  std::set<std::string> cameras;
  for (const auto& row : rows) {
    cameras.insert(row.did);
    try {
      in.lock_names[row.id] = locks::DecodeWithoutActions(row.definition).name;
    } catch (const std::exception&) {
      in.lock_names[row.id] = "";
    }
  }
  if (!lock_states) return;
  for (const auto& did : cameras) {
    json::Json states;
    try {
      states = lock_states(did);
    } catch (const std::exception&) {
      continue;
    }
    if (!states.is_array()) continue;
    for (const auto& st : states) {
      const std::string state = st.value("state", "");
      if (!state.empty()) ++in.locks_by_state[state];
    }
  }
}

}  // namespace

json::OrderedJson LockTraces::Metrics(int64_t days) {
  locks::MetricsInput in;
  in.now_ms = clock_.NowMs();
  in.days = days;
  const int64_t from = in.now_ms - days * kDayMs;
  in.traces = store::LockTraces(store_, {.from_ms = from, .limit = kMetricsTraces});
  LiveLocks(store_, opts_.lock_states, in);
  try {
    for (const auto& c : store::Cameras(store_)) in.camera_names[c.did] = c.name;
  } catch (const std::exception&) {
    // camera groups without names
  }
  try {
    in.push_latencies = store::PushLatencies(store_, from);
  } catch (const std::exception&) {
    in.push_latencies.clear();
  }
  try {
    in.incidents_by_state = store::LockIncidentStates(store_, from);
  } catch (const std::exception&) {
    in.incidents_by_state.reset();
  }
  try {
    in.tunings = store::LockTunings(store_);
  } catch (const std::exception&) {
    in.tunings.clear();
  }
  return locks::Metrics(in);
}

void LockTraces::LogMetrics() {
  json::OrderedJson m;
  try {
    m = Metrics(1);
  } catch (const std::exception&) {
    return;
  }
  std::vector<log::Attr> attrs = {{"window", "24h"},
                                  {"decisions", m["decisions"]["total"].get<int64_t>()},
                                  {"false_alarms", m["labels"]["false_alarm"].get<int64_t>()},
                                  {"false_alarm_rate", m["false_alarms"]["overall"].get<double>()},
                                  {"pushes", m["push_latency"]["count"].get<int64_t>()}};
  const auto& push = m["push_latency"];
  if (!push["p50_ms"].is_null()) {
    attrs.emplace_back("push_p50_ms", push["p50_ms"].get<int64_t>());
    attrs.emplace_back("push_p95_ms", push["p95_ms"].get<int64_t>());
  }
  log::Write(log::Level::kInfo, "lock metrics", attrs);
}

// Closed lock incidents are pruned with the restricted zones' hourly
// prune, one place for the hub's old incidents.
void LockTraces::Hourly() { LogMetrics(); }

void LockTraces::HandleLockMetrics(httpserver::ResponseWriter& w, httpserver::Request& r) {
  if (!Owner(w, r)) return;
  const MetricsQuery q = ReadMetricsQuery(r.query);
  if (!q.error.empty()) return httpserver::WriteError(w, 422, "invalid_request", q.error);
  json::OrderedJson m;
  try {
    m = Metrics(q.days);
  } catch (const std::exception& e) {
    return httpserver::InternalError(w, "locks", e);
  }
  httpserver::WriteOrderedJson(w, 200, m);
}

}  // namespace tavrel::worker
